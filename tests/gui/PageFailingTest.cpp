// A page whose web process keeps crashing: the real web process is killed, as a crash ends it;
// the first crashes reload the page, the third within a minute puts the page-failing screen in
// its place, whose Reload brings the page back with the count started afresh.

#include "WebViewTestSupport.h"

#include "app/RunningContent.h"

#include <csignal>
#include <filesystem>
#include <fstream>

#include <unistd.h>

using namespace quillmar;
using namespace quillmar::testing;
using namespace std::chrono_literals;

namespace {

std::vector<pid_t> childrenOf(pid_t pid)
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream list(task.path() / "children");
        pid_t child = 0;
        while (list >> child)
            found.push_back(child);
    }
    return found;
}

// The program a process runs, as its command line names it.
std::string programOf(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string program;
    std::getline(file, program, '\0');
    return program;
}

// The web processes among this process's descendants (below the sandbox's launcher, if any,
// whose command line names the web process too). One that has ended but not yet been collected
// has no command line, and is not counted.
std::vector<pid_t> webProcesses()
{
    std::vector<pid_t> found;
    std::vector<pid_t> queue { ::getpid() };
    while (!queue.empty()) {
        pid_t pid = queue.back();
        queue.pop_back();
        for (pid_t child : childrenOf(pid)) {
            queue.push_back(child);
            if (programOf(child).ends_with("/WebKitWebProcess"))
                found.push_back(child);
        }
    }
    return found;
}

struct PageFailingTest : ::testing::Test {
    std::shared_ptr<Shell> shell = Shell::create(ShellConfig {},
        ShellServices { std::make_shared<RecordingWorkspace>(), std::make_shared<RecordingAlerts>(), {}, {} });
    LoopbackServer relay;
    GtkWidget* window = nullptr;
    GtkWidget* content = nullptr;
    WebKitWebView* view = nullptr;
    int loads = 0;
    int quitRequests = 0;

    void SetUp() override
    {
        window = gtk_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
        BlockedViewActions actions;
        actions.quit = [this] { ++quitRequests; };
        content = createRunningContent(shell, relay.url("/reporting.html"), testHostOptions(), actions);
        gtk_window_set_child(GTK_WINDOW(window), content);
        gtk_window_present(GTK_WINDOW(window));
        view = WEBKIT_WEB_VIEW(findAll(content, WEBKIT_TYPE_WEB_VIEW).at(0));
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
            if (event == WEBKIT_LOAD_FINISHED)
                ++static_cast<PageFailingTest*>(data)->loads;
        }), this);
    }
    void TearDown() override
    {
        gtk_window_destroy(GTK_WINDOW(window));
        EXPECT_TRUE(runUntil([&] { return shell->pageView() == nullptr; }));
    }

    // Waits for the page's `count`th load and its report, then kills its web process.
    void crashAfterLoad(int count)
    {
        ASSERT_TRUE(runUntil([&] { return loads >= count && shell->commands().state().contains("page.loaded"); }, 30s))
            << "load " << count << " of the page";
        std::vector<pid_t> processes;
        ASSERT_TRUE(runUntil([&] { return !(processes = webProcesses()).empty(); }, 10s)) << "no web process found";
        for (pid_t pid : processes)
            ::kill(pid, SIGKILL);
    }

    GtkWidget* mappedButton(const char* label)
    {
        GtkWidget* button = findButton(window, label);
        return button && gtk_widget_get_mapped(button) ? button : nullptr;
    }

    std::vector<std::string> screenTexts()
    {
        std::vector<std::string> texts;
        for (GtkWidget* label : findAll(content, GTK_TYPE_LABEL)) {
            if (gtk_widget_get_mapped(label) && !gtk_widget_get_ancestor(label, GTK_TYPE_BUTTON))
                texts.push_back(gtk_label_get_text(GTK_LABEL(label)));
        }
        return texts;
    }
};

TEST_F(PageFailingTest, TheThirdCrashInAMinuteShowsThePageFailingScreenWhoseReloadBringsThePageBack)
{
    // The first two crashes: the page is loaded again each time, and no screen comes.
    crashAfterLoad(1);
    crashAfterLoad(2);
    ASSERT_TRUE(runUntil([&] { return loads >= 3; }, 30s)) << "no reload after the second crash";
    EXPECT_EQ(findButton(window, "Reload"), nullptr);
    crashAfterLoad(3);

    // The third: the screen stands in the page's place, and the dead page's commands are gone.
    ASSERT_TRUE(runUntil([&] { return mappedButton("Reload") != nullptr; }, 30s)) << "no page-failing screen";
    EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(view)));
    EXPECT_EQ(buttonLabels(content), (std::vector<std::string> { "Reload", "Quit" }));
    EXPECT_EQ(screenTexts(), (std::vector<std::string> { "The page keeps failing",
                                 "The part of Quillmar that shows the printer's page stopped unexpectedly three times "
                                 "within a minute, so Quillmar no longer reloads it on its own. The relay keeps running, "
                                 "and so does a print it is sending.\n\nClick Reload to show the page again." }));
    EXPECT_TRUE(shell->commands().state().empty());
    EXPECT_EQ(loads, 3);
    EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(window)), findButton(window, "Reload")) << "Return reloads";

    // Quit takes the application's quit path.
    g_signal_emit_by_name(findButton(window, "Quit"), "clicked");
    EXPECT_EQ(quitRequests, 1);

    // Reload: the page again, in a new web process, reporting as before.
    g_signal_emit_by_name(findButton(window, "Reload"), "clicked");
    ASSERT_TRUE(runUntil([&] { return loads == 4 && shell->commands().state().contains("page.loaded"); }, 30s));
    EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(view)));
    EXPECT_TRUE(runUntil([&] { return findButton(window, "Reload") == nullptr; }, 5s)) << "the screen has gone";

    // The count started afresh: the next crash is answered with a reload again.
    crashAfterLoad(4);
    EXPECT_TRUE(runUntil([&] { return loads >= 5; }, 30s)) << "no reload after a crash following Reload";
    EXPECT_EQ(findButton(window, "Reload"), nullptr);
    EXPECT_EQ(quitRequests, 1);
}

} // namespace
