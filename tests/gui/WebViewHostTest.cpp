// The web view host's own behaviour: its life in the window content, its configuration, the
// persistent website data, the timed start load, and the answer to a crashed web process.

#include "WebViewTestSupport.h"

#include "app/AppIdentity.h"
#include "app/ContentView.h"
#include "support/ShellTestAccess.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <unistd.h>

using namespace quillmar;
using namespace quillmar::testing;
using nlohmann::json;

namespace {

// The application's own website data folders follow XDG; in this test process they point
// into the run's folder, set before GLib reads them for the first time.
const bool xdgFoldersRedirected = [] {
    // Runs during static initialisation, before any test body. The folder comes from a
    // function-local static, so it is created on this first call whatever order the translation
    // units are initialised in. The last argument, 1, replaces values inherited from the user's
    // environment.
    setenv("XDG_DATA_HOME", (testDataFolder() + "/xdg-data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (testDataFolder() + "/xdg-cache").c_str(), 1);
    return true;
}();

using WebViewHostTest = HostedWebViewTest;

// Goes through the content view instead of open(), because here the phase of the Shell has to
// create and free the page view. It runs the cycle twice, on two servers, and ends the first by a
// phase change and the second by destroying the window.
TEST_F(WebViewHostTest, LivesExactlyAsLongAsTheRunningPhase)
{
    ASSERT_TRUE(xdgFoldersRedirected);
    // Counted before the content view exists. The content is still alive when the count is
    // compared after the phase change, so equality there means that neither the freed Coordinator
    // nor the content keeps a strong reference.
    const long shellReferences = shell.use_count();
    GtkWidget* content = createContentView(shell, BlockedViewActions {});
    // Stored in the fixture's member, so that TearDown still destroys the window if an assertion
    // returns early.
    window = gtk_window_new();
    gtk_window_set_child(GTK_WINDOW(window), content);
    gtk_window_present(GTK_WINDOW(window));

    // Sets the phase directly, without launching a relay process; the loopback server plays the
    // relay's part.
    ShellTestAccess::setPhase(*shell, Running { relay.url("/") });
    ASSERT_NE(shell->pageView(), nullptr);
    ASSERT_TRUE(runUntil([&] { return relay.requests().size() == 1; }));
    EXPECT_GT(shell.use_count(), shellReferences) << "the Coordinator holds the Shell";
    auto* first = WEBKIT_WEB_VIEW(findAll(content, WEBKIT_TYPE_WEB_VIEW).at(0));
    ASSERT_TRUE(runUntil([&] { return WebViewHost::of(first)->committedUrl() == relay.url("/"); }));
    // This view was made with the default options, not testHostOptions(), so its data folder is
    // the application's own, under the redirected XDG folder.
    EXPECT_STREQ(webkit_website_data_manager_get_base_data_directory(
                     webkit_network_session_get_website_data_manager(webkit_web_view_get_network_session(first))),
        (std::string(g_get_user_data_dir()) + "/" + applicationId).c_str());

    // Leaving the phase frees the view, its host and its Coordinator.
    ShellTestAccess::setPhase(*shell, Starting {});
    // The release may need turns of the main loop, so it is waited for. The reference count is
    // compared after that, as it stays higher while the Coordinator lives.
    ASSERT_TRUE(runUntil([&] { return shell->pageView() == nullptr; }));
    EXPECT_EQ(shell.use_count(), shellReferences);

    // Entering it again makes new ones and loads again, on the URL of the new phase.
    ShellTestAccess::setPhase(*shell, Running { other.url("/") });
    // Checked with no loop in between: entering Running has to create the view before setPhase
    // returns.
    ASSERT_NE(shell->pageView(), nullptr);
    ASSERT_TRUE(runUntil([&] { return other.requests().size() == 1; }));
    EXPECT_EQ(relay.requests().size(), 1u);
    auto* second = WEBKIT_WEB_VIEW(findAll(content, WEBKIT_TYPE_WEB_VIEW).at(0));
    ASSERT_TRUE(runUntil([&] { return WebViewHost::of(second)->committedUrl() == other.url("/"); }));
    // A Coordinator carried over from the first phase would answer these two questions the other
    // way round.
    EXPECT_TRUE(WebViewHost::of(second)->coordinator().isSameOrigin(other.url("/page.html")));
    EXPECT_FALSE(WebViewHost::of(second)->coordinator().isSameOrigin(relay.url("/page.html")));

    gtk_window_destroy(GTK_WINDOW(window));
    // Cleared at once, because closeView() in TearDown would otherwise destroy the same window a
    // second time.
    window = nullptr;
    ASSERT_TRUE(runUntil([&] { return shell->pageView() == nullptr; }));
    EXPECT_EQ(shell.use_count(), shellReferences);
}

TEST_F(WebViewHostTest, IsConfiguredForTheRelayPage)
{
    open(relay.url("/page.html"));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    EXPECT_TRUE(webkit_settings_get_enable_fullscreen(settings));
    EXPECT_FALSE(webkit_settings_get_enable_back_forward_navigation_gestures(settings));

    // Opaque black: the three colour channels are 0 and alpha is 1.
    GdkRGBA background;
    webkit_web_view_get_background_color(view, &background);
    EXPECT_EQ(background.red, 0.0);
    EXPECT_EQ(background.green, 0.0);
    EXPECT_EQ(background.blue, 0.0);
    EXPECT_EQ(background.alpha, 1.0);

    WebKitNetworkSession* session = webkit_web_view_get_network_session(view);
    EXPECT_FALSE(webkit_network_session_is_ephemeral(session));
    WebKitWebsiteDataManager* data = webkit_network_session_get_website_data_manager(session);
    EXPECT_EQ(std::string(webkit_website_data_manager_get_base_data_directory(data)), testHostOptions().dataDirectory);
    EXPECT_EQ(std::string(webkit_website_data_manager_get_base_cache_directory(data)), testHostOptions().cacheDirectory);

    // The page cannot be zoomed, whoever asks.
    EXPECT_EQ(webkit_web_view_get_zoom_level(view), 1.0);
    // The level is read back without running the main loop, so the host has to undo the change
    // while the setter is still running.
    webkit_web_view_set_zoom_level(view, 2.0);
    EXPECT_EQ(webkit_web_view_get_zoom_level(view), 1.0);
    EXPECT_EQ(evaluate(view, "document.fullscreenEnabled"), true);
}

// Runs xdotool on the test display; its standard output.
std::string xdotool(const std::vector<std::string>& arguments)
{
    // Never longer than a few seconds, whatever it waits for.
    std::vector<char*> argv { const_cast<char*>("timeout"), const_cast<char*>("10"), const_cast<char*>("xdotool") };
    // The pointers borrow the strings' own buffers, so the arguments must stay alive and unchanged
    // until the spawn returns.
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    // The spawn call finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    char* output = nullptr;
    // Blocks this process until the command ends, so no GTK events are handled meanwhile. Error
    // and exit status are not collected: a failed start leaves the output null, which the caller
    // sees as an empty string.
    g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &output, nullptr, nullptr, nullptr);
    std::string text = output ? output : "";
    g_free(output);
    return text;
}

// Two things have to hold together: the page receives the wheel event with Ctrl set, and the zoom
// stays at 1. The page counts such events in ctrlWheels, so an unchanged zoom cannot pass merely
// because no event arrived.
TEST_F(WebViewHostTest, CtrlWheelReachesThePageButNeverZooms)
{
    relay.route("/wheel.html", { .body = "<!doctype html><body style='height: 3000px'><script>"
                                         "window.ctrlWheels = 0; addEventListener('wheel', (e) => { if (e.ctrlKey) ctrlWheels++; });"
                                         "</script></body>" });
    open(relay.url("/wheel.html"));
    // The title is how xdotool finds this window among the others on the shared display, so it has
    // to be unique and match the pattern below.
    gtk_window_set_title(GTK_WINDOW(window), "quillmar-ctrl-wheel");
    std::string id;
    ASSERT_TRUE(runUntil([&] {
        id = xdotool({ "search", "--onlyvisible", "--name", "^quillmar-ctrl-wheel$" });
        // The search prints one window id per line and the first is kept: "123\n456\n" becomes
        // "123". Without a newline, find() gives npos and the whole text stays; empty output makes
        // the wait try again.
        id = id.substr(0, id.find('\n'));
        return !id.empty();
    }, std::chrono::seconds(10)));
    // A real wheel turn with Ctrl held, through the X server. The display is shared with tests
    // that open windows of their own, so the turn is tried again if it went elsewhere.
    for (int attempt = 0; attempt < 5 && evaluate(view, "ctrlWheels") == 0; ++attempt) {
        xdotool({ "windowfocus", "--sync", id });
        // Wheel events go to the window under the pointer, so focus alone is not enough. The point
        // 300, 300 lies inside the 800 by 600 window that open() asks for.
        xdotool({ "mousemove", "--sync", "--window", id, "300", "300" });
        // X reports wheel turns as buttons: 5 is down and 4 is up. Ctrl is pressed and released in
        // the same run, so it does not stay held for other windows on the display.
        xdotool({ "keydown", "ctrl", "click", "5", "click", "4", "keyup", "ctrl" });
        // The result is dropped on purpose, since the loop condition asks the page again and
        // decides whether another attempt is needed.
        runUntil([&] { return evaluate(view, "ctrlWheels") != 0; }, std::chrono::seconds(2));
    }
    EXPECT_NE(evaluate(view, "ctrlWheels"), 0) << "the page never saw Ctrl+wheel";
    // Leaves time for a zoom that would follow the event late.
    runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(webkit_web_view_get_zoom_level(view), 1.0);
    EXPECT_EQ(evaluate(view, "window.devicePixelRatio"), 1);
}

TEST_F(WebViewHostTest, DefaultOptionsUseTheApplicationsXdgFolders)
{
    WebViewHostOptions options = WebViewHost::defaultOptions(applicationId);
    // The folder name is spelled out instead of built from applicationId, so a changed id fails
    // here; with another name, existing website data would no longer be found.
    EXPECT_EQ(options.dataDirectory, std::string(g_get_user_data_dir()) + "/io.quillmar.Quillmar");
    EXPECT_EQ(options.cacheDirectory, std::string(g_get_user_cache_dir()) + "/io.quillmar.Quillmar");
    EXPECT_EQ(options.startTimeout, std::chrono::seconds(60));
}

TEST_F(WebViewHostTest, WebsiteDataOutlivesTheView)
{
    open(relay.url("/page.html"));
    // A random value ties what is read later to this run of the test.
    std::string token = "kept-" + std::to_string(g_random_int());
    // Dumping the token as JSON yields a quoted and escaped JavaScript string literal.
    evaluate(view, "localStorage.setItem('token', " + json(token).dump() + ")");
    closeView();

    // A different page on the same server, because localStorage belongs to the origin and not to
    // the page.
    open(relay.url("/bare.html"));
    EXPECT_EQ(evaluate(view, "localStorage.getItem('token')"), token);
}

// Builds the view by hand, since open() would wait for a finished load that cannot come here, and
// offers no way to shorten the timeout.
TEST_F(WebViewHostTest, AStartPageThatNeverAnswersIsStopped)
{
    relay.route("/", { .hang = true });
    window = gtk_window_new();
    WebViewHostOptions options = testHostOptions();
    // Replaces the default of 60 seconds. It must stay shorter than the wait for the failure
    // below, yet long enough for the request to reach the server first.
    options.startTimeout = std::chrono::seconds(3);
    GtkWidget* widget = createRelayWebView(shell, relay.url("/"), options);
    view = WEBKIT_WEB_VIEW(widget);
    gtk_window_set_child(GTK_WINDOW(window), widget);

    struct Failure {
        bool failed = false;
        bool cancelled = false;
    } failure;
    g_signal_connect(view, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError* error, gpointer data) -> gboolean {
        auto* failure = static_cast<Failure*>(data);
        failure->failed = true;
        failure->cancelled = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
        // FALSE lets the signal go on to its other handlers, so watching does not change how the
        // failure is handled.
        return FALSE;
    }), &failure);
    ASSERT_TRUE(runUntil([&] { return relay.wasAskedFor("/"); }));
    // The request has arrived and nothing has failed yet, so the failure that follows is not an
    // immediate connection error.
    EXPECT_FALSE(failure.failed);
    ASSERT_TRUE(runUntil([&] { return failure.failed; })) << "the start load was never stopped";
    // The cancelled code tells a load that was stopped from one that broke by itself.
    EXPECT_TRUE(failure.cancelled);
    EXPECT_FALSE(webkit_web_view_is_loading(view));
    EXPECT_EQ(WebViewHost::of(view)->committedUrl(), std::nullopt);
}

TEST_F(WebViewHostTest, ACrashedWebProcessReloadsThePageThatWasShowing)
{
    open(relay.url("/page.html"));
    evaluate(view, "location.href = '/reporting.html?second'");
    ASSERT_TRUE(waitForLoads(2));
    ASSERT_TRUE(runUntil([&] { return shell->commands().state().contains("page.loaded"); }));
    // The count so far is also the index of the next request: after two requests, at(2) is the
    // first one made after the crash.
    const auto asked = relay.requests().size();

    webkit_web_view_terminate_web_process(view);
    ASSERT_TRUE(waitForLoads(3)) << "no reload after the crash";
    EXPECT_EQ(host().committedUrl(), relay.url("/reporting.html?second"));
    // The query has to be there too: going back to the URL given to open() would ask for
    // "/page.html" instead.
    EXPECT_EQ(relay.requests().at(asked), "/reporting.html?second");
    ASSERT_TRUE(runUntil([&] { return shell->commands().state().contains("page.loaded"); }));
    EXPECT_EQ(shell->commands().state().at("page.loaded").title, "/reporting.html");
}

// The Edit menu's commands go to the page only while the keyboard is in the view; with the
// keyboard in a widget of our own the host declines them and the page is left as it was.
TEST_F(WebViewHostTest, RunsEditingCommandsOnlyWithTheKeyboardInTheView)
{
    relay.route("/edit.html", { .body = "<!doctype html><body><input id=field value='typed text'></body>" });
    open(relay.url("/edit.html"));
    // The view beside a text field of our own.
    GtkWidget* entry = gtk_entry_new();
    // Removing the view from the window drops the window's reference, which could be the last.
    // This extra one keeps the view alive until the box holds it.
    g_object_ref(view);
    gtk_window_set_child(GTK_WINDOW(window), nullptr);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(box), entry);
    gtk_widget_set_vexpand(GTK_WIDGET(view), TRUE);
    gtk_box_append(GTK_BOX(box), GTK_WIDGET(view));
    g_object_unref(view);
    gtk_window_set_child(GTK_WINDOW(window), box);
    // An empty selection at position 0 is the known starting state, so that a select-all is
    // visible as a change.
    const char* caretAtStart = "(() => { const f = document.getElementById('field'); f.focus(); f.setSelectionRange(0, 0); })()";
    const char* selection = "(() => { const f = document.getElementById('field'); return [f.value, f.selectionStart, f.selectionEnd]; })()";
    evaluate(view, caretAtStart);

    gtk_widget_grab_focus(entry);
    auto focusIn = [&](GtkWidget* widget) {
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
        // Focus may sit on a child, as in a GtkEntry, whose inner text widget takes the keyboard;
        // descendants therefore count as well.
        return focus && (focus == widget || gtk_widget_is_ancestor(focus, widget));
    };
    ASSERT_TRUE(runUntil([&] { return focusIn(entry); }));
    EXPECT_FALSE(host().performEditCommand(EditCommand::selectAll));
    // A command sent by mistake would reach the page asynchronously, so it gets time to show
    // before the selection is read.
    settle();
    EXPECT_EQ(evaluate(view, selection), json::parse(R"(["typed text", 0, 0])")) << "the page took a command meant for our field";

    gtk_widget_grab_focus(GTK_WIDGET(view));
    ASSERT_TRUE(runUntil([&] { return focusIn(GTK_WIDGET(view)); }));
    evaluate(view, caretAtStart);
    EXPECT_TRUE(host().performEditCommand(EditCommand::selectAll));
    // "typed text" has 10 characters, so selecting everything gives the range 0 to 10. The
    // deletion below works on this selection and must come after it.
    EXPECT_TRUE(runUntil([&] { return evaluate(view, selection) == json::parse(R"(["typed text", 0, 10])"); }));
    EXPECT_TRUE(host().performEditCommand(EditCommand::deleteSelection));
    EXPECT_TRUE(runUntil([&] { return evaluate(view, selection) == json::parse(R"(["", 0, 0])"); }));
}

// The application's start: the Shell launches its relay, then the window is made (see
// AppDelegate::activate).
struct SlowRelayStart : ::testing::Test {
    std::filesystem::path home = temporaryHome();
    std::filesystem::path prefix = makeTemporaryFolder("quillmar-prefix");
    // This path and the next are built from prefix, so they must be declared after it.
    std::filesystem::path requests = prefix / "requests";
    // The relay starts once this file exists.
    std::filesystem::path go = prefix / "go";
    std::int64_t port = unusedPort();
    std::shared_ptr<Shell> shell;
    GtkWidget* window = nullptr;
    GtkWidget* content = nullptr;

    // Copies the scripted relay to the place under the resources folder where the relay script
    // belongs, then launches it through the Shell. The assertion inside returns from this function
    // alone, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    void start(std::vector<std::string> relayArguments)
    {
        auto script = prefix / "share/quillmar/web/tools/relay/quill_relay.py";
        std::filesystem::create_directories(script.parent_path());
        std::filesystem::copy_file(std::filesystem::path(QUILLMAR_TESTS_DIR) / "integration/fixtures/scripted_relay.py", script);
        relayArguments.insert(relayArguments.end(), { "--requests", requests.string() });
        ShellServices services;
        // The folder is captured by value, because the service is kept after this function has
        // returned.
        services.resourcesFolder = [folder = prefix / "share/quillmar"] { return std::optional(folder); };
        shell = Shell::create(ShellConfig { port, std::move(relayArguments) }, std::move(services));
        shell->start();
        ASSERT_TRUE(runUntil([&] { return shell->relay() != nullptr; }));
        window = gtk_window_new();
        content = createContentView(shell, BlockedViewActions {});
        gtk_window_set_child(GTK_WINDOW(window), content);
        gtk_window_present(GTK_WINDOW(window));
    }

    // Also runs when start() gave up halfway, hence the null checks.
    void TearDown() override
    {
        if (window)
            gtk_window_destroy(GTK_WINDOW(window));
        if (shell)
            shell->stopOwnRelay();
    }

    // Counts the lines that are exactly "/", so requests for other paths are left out. Before the
    // relay has written its file there is nothing to read and the result is 0.
    std::size_t pageRequests() const
    {
        std::ifstream file(requests);
        std::size_t count = 0;
        for (std::string line; std::getline(file, line);)
            count += line == "/";
        return count;
    }

    // The processes below this one whose name starts so (the kernel keeps 15 characters). The
    // web process runs in a sandbox of its own, a few levels down.
    static std::set<std::string> descendantProcesses(std::string_view name)
    {
        std::map<std::string, std::pair<std::string, std::string>> parentAndCommand;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string pid, command, state, parent;
            // A stat line begins with pid, name in parentheses, state and parent pid. Entries of
            // /proc without such a file fail to parse and are skipped, as are zombies, which have
            // ended but not been reaped.
            if (stat >> pid >> command >> state >> parent && state != "Z")
                parentAndCommand[pid] = { parent, command };
        }
        std::set<std::string> found;
        const std::string self = std::to_string(getpid());
        for (const auto& [pid, entry] : parentAndCommand) {
            // Drops the opening parenthesis before comparing: "(WebKitNetworkPr)" becomes
            // "WebKitNetworkPr)", which starts with "WebKitNetwork".
            if (!entry.second.substr(1).starts_with(name))
                continue;
            // Climbs from parent to parent until it meets this process or a pid that is not in the
            // map. With this process 100, a sandbox 120 below it and a web process 130 below that,
            // 130 climbs to 120, then 100, and is counted. Processes of tests running in parallel
            // never reach 100.
            for (std::string up = entry.first; parentAndCommand.contains(up); up = parentAndCommand[up].first) {
                if (up == self) {
                    found.insert(pid);
                    break;
                }
            }
        }
        return found;
    }
    static bool networkProcessRuns() { return !descendantProcesses("WebKitNetwork").empty(); }
    // Exactly the 15 characters the kernel keeps; the full name would match nothing.
    static std::set<std::string> webProcesses() { return descendantProcesses("WebKitWebProces"); }
};

TEST_F(SlowRelayStart, ThePageViewIsMadeAheadAndLoadsOnceTheRelayAnswers)
{
    ASSERT_NO_FATAL_FAILURE(start({ "--wait-for", go.string() }));
    // While the relay starts, WebKit already runs, with the page's web process, but the page is
    // neither shown, nor the Shell's, nor asked for.
    ASSERT_TRUE(runUntil(networkProcessRuns));
    ASSERT_TRUE(runUntil([] { return !webProcesses().empty(); }));
    // Taken before the relay may answer, so it holds just the processes started ahead.
    auto warmedUp = webProcesses();
    EXPECT_TRUE(std::holds_alternative<Starting>(shell->phase()));
    EXPECT_EQ(shell->pageView(), nullptr);
    EXPECT_TRUE(findAll(content, WEBKIT_TYPE_WEB_VIEW).empty());
    // Opening the stream creates the empty file, and the temporary closes it at once; this
    // releases the waiting relay.
    std::ofstream { go };

    ASSERT_TRUE(runUntil([&] { return std::holds_alternative<Running>(shell->phase()); }, std::chrono::seconds(30)));
    ASSERT_NE(shell->pageView(), nullptr);
    auto views = findAll(content, WEBKIT_TYPE_WEB_VIEW);
    ASSERT_EQ(views.size(), 1u);
    ASSERT_TRUE(runUntil([&] { return WebViewHost::of(WEBKIT_WEB_VIEW(views[0]))->committedUrl() == shell->relayURL(); }));
    // A second request for the page, if there were one, gets time to be recorded before the count.
    runFor(std::chrono::milliseconds(300));
    EXPECT_EQ(pageRequests(), 1u);
    // The page went into the process started ahead for it, not into a new one.
    auto now = webProcesses();
    // Both sets are sorted, as std::includes requires. From {130}, staying at {130} passes and
    // {130, 140} fails; a process that has ended since does no harm.
    EXPECT_TRUE(std::includes(warmedUp.begin(), warmedUp.end(), now.begin(), now.end()))
        << now.size() << " web processes now, " << warmedUp.size() << " before the relay answered";
}

TEST_F(SlowRelayStart, ARelayThatEndsInsteadOfAnsweringLeavesNoPageView)
{
    ASSERT_NO_FATAL_FAILURE(start({ "--wait-for", go.string(), "--mode", "exit" }));
    // Waits until WebKit is running, so that the relay ends after the work ahead has begun and not
    // before it.
    ASSERT_TRUE(runUntil(networkProcessRuns));
    std::ofstream { go };
    ASSERT_TRUE(runUntil([&] { return std::holds_alternative<Blocked>(shell->phase()); }, std::chrono::seconds(30)));
    // A page view shown late, after the Blocked phase, would appear within this time.
    runFor(std::chrono::milliseconds(300));
    EXPECT_EQ(shell->pageView(), nullptr);
    EXPECT_TRUE(findAll(content, WEBKIT_TYPE_WEB_VIEW).empty());
    EXPECT_EQ(pageRequests(), 0u);
}

} // namespace
