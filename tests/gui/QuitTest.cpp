// The quit path in the running application: the print guard's alert, its two answers, and
// the stop of the own relay. The application runs in this process, on a virtual display,
// with the bundled relay driving the simulated printer.

#include "InProcessApplication.h"

#include "platform/gtk/GtkAlertPresenter.h"
#include "support/BlockOn.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>

using namespace quillmar;
using namespace quillmar::testing;
using namespace std::chrono_literals;

namespace {

struct RunningApplication : InProcessApplication {
    void startPrint()
    {
        std::string command = "/usr/bin/python3 -B " QUILLMAR_TESTS_DIR "/e2e/app_harness.py start-print "
            + std::to_string(delegate->shell()->port());
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    GtkWidget* waitForAlert()
    {
        runUntil([] { return GtkAlertPresenter::currentDialog() != nullptr; }, 10s);
        return GtkAlertPresenter::currentDialog();
    }
};

TEST_F(RunningApplication, OneDarkWindowOfTheGivenSize)
{
    GtkWindow* window = delegate->window();
    ASSERT_NE(window, nullptr);
    EXPECT_STREQ(gtk_window_get_title(window), "Quillmar");
    // The sizes are the content's, below whatever the window puts above it.
    GtkWidget* content = delegate->content();
    ASSERT_NE(content, nullptr);
    ASSERT_TRUE(runUntil([&] { return gtk_widget_get_width(content) > 0; }, 10s));
    int defaultWidth = 0, defaultHeight = 0;
    gtk_window_get_default_size(window, &defaultWidth, &defaultHeight);
    std::cerr << "default " << defaultWidth << "x" << defaultHeight << " window " << gtk_widget_get_width(GTK_WIDGET(window)) << "\n";
    EXPECT_EQ(gtk_widget_get_width(content), 1400);
    EXPECT_EQ(gtk_widget_get_height(content), 900);
    int width = 0, height = 0;
    gtk_widget_get_size_request(content, &width, &height);
    EXPECT_EQ(width, 900);
    EXPECT_EQ(height, 600);
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    EXPECT_TRUE(dark);
    GList* windows = gtk_application_get_windows(application);
    EXPECT_EQ(g_list_length(windows), 1u);

    // A second activation (a second launch of the program) shows the same window.
    g_application_activate(G_APPLICATION(application));
    EXPECT_EQ(g_list_length(gtk_application_get_windows(application)), 1u);
    EXPECT_EQ(delegate->window(), window);
}

TEST_F(RunningApplication, QuittingDuringAPrintAsksAndKeepPrintingCarriesOn)
{
    startPrint();
    delegate->requestQuit();
    GtkWidget* alert = waitForAlert();
    ASSERT_NE(alert, nullptr) << "no alert while a print runs";

    gchar* text = nullptr;
    gchar* secondary = nullptr;
    GtkMessageType type;
    g_object_get(alert, "text", &text, "secondary-text", &secondary, "message-type", &type, nullptr);
    EXPECT_STREQ(text, "A print is running");
    EXPECT_STREQ(secondary, "Quitting Quillmar stops the print, turns the hotend and fan off and releases the motors.");
    EXPECT_EQ(type, GTK_MESSAGE_WARNING);
    g_free(text);
    g_free(secondary);
    EXPECT_EQ(buttonLabels(alert), (std::vector<std::string> { "Keep Printing", "Stop and Quit" }));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(alert)), delegate->window());

    // Return answers with the default button, Keep Printing.
    EXPECT_TRUE(gtk_widget_activate_action(alert, "default.activate", nullptr));
    ASSERT_TRUE(runUntil([] { return GtkAlertPresenter::currentDialog() == nullptr; }, 5s));
    runFor(500ms);
    EXPECT_FALSE(terminated());
    EXPECT_TRUE(processExists(relayPid));
    EXPECT_TRUE(std::holds_alternative<Running>(delegate->shell()->phase()));
    EXPECT_TRUE(blockOn(Relay::isPrinting(delegate->shell()->port()))) << "the print goes on";
}

TEST_F(RunningApplication, StopAndQuitEndsTheRelay)
{
    startPrint();
    delegate->requestQuit();
    GtkWidget* alert = waitForAlert();
    ASSERT_NE(alert, nullptr);
    gtk_dialog_response(GTK_DIALOG(alert), 1); // "Stop and Quit"
    ASSERT_TRUE(runUntil([&] { return terminated(); }, 20s));
    EXPECT_FALSE(processExists(relayPid));
    EXPECT_EQ(delegate->shell()->relay(), nullptr);
    EXPECT_TRUE(std::holds_alternative<Running>(delegate->shell()->phase())) << "quitting leaves the phase as it was";
}

TEST_F(RunningApplication, ClosingTheWindowWithoutAPrintAsksNothing)
{
    // Ctrl+Q and closing the window take the same path.
    gchar** accels = gtk_application_get_accels_for_action(application, "app.quit");
    ASSERT_NE(accels, nullptr);
    EXPECT_STREQ(accels[0], "<Control>q");
    g_strfreev(accels);

    gtk_window_close(delegate->window());
    ASSERT_TRUE(runUntil([&] { return terminated(); }, 10s));
    EXPECT_EQ(GtkAlertPresenter::currentDialog(), nullptr);
    EXPECT_FALSE(processExists(relayPid));
}

// Whether SIGTERM is waiting to be delivered to a (stopped) process.
bool terminationPending(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
            unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            if (mask & (1ull << (SIGTERM - 1)))
                return true;
        }
    }
    return false;
}

TEST_F(RunningApplication, ARelayThatCannotTellIsQuitWithoutAsking)
{
    // A stopped relay accepts the status request but never answers it.
    kill(relayPid, SIGSTOP);
    // Once the quit path has asked it to terminate, let it go on so that it can.
    std::thread resumer([pid = relayPid] {
        for (int i = 0; i < 600 && !terminationPending(pid); ++i)
            std::this_thread::sleep_for(50ms);
        kill(pid, SIGCONT);
    });
    delegate->requestQuit();
    bool ended = runUntil([&] { return terminated() || GtkAlertPresenter::currentDialog(); }, 20s);
    resumer.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(terminated()) << "a failed status request counts as no print";
    EXPECT_EQ(GtkAlertPresenter::currentDialog(), nullptr);
    EXPECT_FALSE(processExists(relayPid));
}

} // namespace
