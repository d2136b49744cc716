// Files opened with the running application, as the desktop or a second launch hands them
// over: quitting before the relay ran names the files that were never uploaded.

#include "GuiTestSupport.h"

#include "app/AppDelegate.h"
#include "platform/gtk/GtkAlertPresenter.h"
#include "shell/Shell.h"
#include "shell/UploadQueue.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quillmar;
using namespace quillmar::testing;
using namespace std::chrono_literals;

namespace {

// Something on the port that accepts connections and never answers: the relay cannot run.
struct SilentListener {
    int fd = -1;
    int port = 0;
    SilentListener()
    {
        // Close-on-exec keeps programs started during the test from inheriting the socket and
        // holding the port after close().
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port in the zeroed address is 0, which makes the kernel pick a free one;
        // getsockname() below reads back which.
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Nothing calls accept(): the kernel completes connections into the backlog by itself, so
        // a client connects and then waits in vain.
        listen(fd, 8);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~SilentListener() { close(fd); }
};

TEST(OpenFilesAtQuit, FilesStillWaitingAreNamedBeforeTheApplicationEnds)
{
    auto home = temporaryHome();
    SilentListener listener;
    // The environment belongs to the whole process, so both variables are set before the delegate
    // exists and removed at the end.
    setenv("QUILLMAR_PORT", std::to_string(listener.port).c_str(), 1);
    setenv("QUILLMAR_FAKE_PORT", "Simulated printer", 1);
    auto file = home / "later.gcode";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before it is opened.
    std::ofstream(file) << "G28\n";

    // Non-unique keeps the open request in this process instead of passing it to a running
    // instance; without the handles-open flag the application would not accept files.
    GtkApplication* application = gtk_application_new(nullptr,
        static_cast<GApplicationFlags>(G_APPLICATION_NON_UNIQUE | G_APPLICATION_HANDLES_OPEN));
    auto delegate = AppDelegate::create(application);
    // GApplication must be registered before g_application_open() may be called.
    ASSERT_TRUE(g_application_register(G_APPLICATION(application), nullptr, nullptr));
    GFile* files[] = { g_file_new_for_path(file.c_str()) };
    g_application_open(G_APPLICATION(application), files, 1, "");
    g_object_unref(files[0]);
    // The window comes on the next turn, after the start task's first step.
    ASSERT_TRUE(runUntil([&] { return delegate->window() != nullptr; }, 10s)) << "opening files shows the window";
    // Once the phase is Blocked the file still has to be in the queue, which is what the quit
    // alert reports.
    ASSERT_TRUE(runUntil([&] { return std::holds_alternative<Blocked>(delegate->shell()->phase()); }, 20s));
    EXPECT_EQ(delegate->uploads().waiting(), std::vector { file });

    delegate->requestQuit();
    ASSERT_TRUE(runUntil([] { return GtkAlertPresenter::currentDialog() != nullptr; }, 10s));
    GtkWidget* alert = GtkAlertPresenter::currentDialog();
    // g_object_get() returns copies of string properties, which the caller frees.
    char* text = nullptr;
    char* secondary = nullptr;
    g_object_get(alert, "text", &text, "secondary-text", &secondary, nullptr);
    EXPECT_STREQ(text, "\u201Clater.gcode\u201D was not uploaded");
    EXPECT_STREQ(secondary, "Quillmar quits before the printer relay was ready to take it. Open it again the next time Quillmar runs.");
    g_free(text);
    g_free(secondary);
    EXPECT_NE(delegate->window(), nullptr) << "the window stays until the alert is answered";

    gtk_dialog_response(GTK_DIALOG(alert), 0);
    EXPECT_TRUE(runUntil([&] { return delegate->window() == nullptr; }, 10s)) << "then the application ends";

    // The delegate was created on the application, so it goes first.
    delegate.reset();
    g_object_unref(application);
    unsetenv("QUILLMAR_PORT");
    unsetenv("QUILLMAR_FAKE_PORT");
}

} // namespace
