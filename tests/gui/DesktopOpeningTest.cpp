// What reaches the desktop's default browser and mail client when pages of the relay origin try
// to start them. The real chain runs: the web engine's requests, the policy, GIO, and a desktop
// entry that mimeapps.list makes the default for http, https and mailto, whose program writes
// down every address it is handed. Pages act at load (no user), or a person clicks through the
// X server, or the application calls into the page as the Help menu does.

#include "WebViewTestSupport.h"

#include "platform/system/GioWorkspace.h"

#include <gdk/x11/gdkx.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace quillmar;
using namespace quillmar::testing;
using namespace std::chrono_literals;

namespace {

// Set in the process that runs the pages: the file the recorder writes to.
constexpr const char* recordVariable = "QUILLMAR_TEST_OPENED_RECORD";

std::vector<std::string> recordedLines(const std::filesystem::path& file)
{
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Makes a recorder the default for http, https and mailto in data and config folders of its
// own, and runs the current test again in a process that uses them: GLib reads those folders
// once, before any test could point it elsewhere.
void runWithRecordingOpener()
{
    auto root = makeTemporaryFolder("quillmar-opener");
    auto record = root / "opened.txt";
    auto recorder = root / "recorder";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(root / "data/applications");
    std::filesystem::create_directories(root / "config");
    std::ofstream(root / "data/applications/quillmar-test-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" << recorder.string() << " %u\n"
        << "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n";
    std::ofstream(root / "config/mimeapps.list") << "[Default Applications]\n"
                                                 << "x-scheme-handler/http=quillmar-test-recorder.desktop\n"
                                                 << "x-scheme-handler/https=quillmar-test-recorder.desktop\n"
                                                 << "x-scheme-handler/mailto=quillmar-test-recorder.desktop\n";

    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    char** environment = g_get_environ();
    // The data home of this binary's processes is redirected at start; the entry goes first
    // among the system's data folders instead.
    const char* dataDirs = g_environ_getenv(environment, "XDG_DATA_DIRS");
    std::string dirs = (root / "data").string() + ":" + (dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share");
    environment = g_environ_setenv(environment, "XDG_DATA_DIRS", dirs.c_str(), TRUE);
    environment = g_environ_setenv(environment, "XDG_CONFIG_HOME", (root / "config").c_str(), TRUE);
    environment = g_environ_setenv(environment, recordVariable, record.c_str(), TRUE);
    const char* argv[] = { "/proc/self/exe", filter.c_str(), nullptr };
    int status = 0;
    GError* error = nullptr;
    // Its output goes to this test's own.
    gboolean spawned = g_spawn_sync(nullptr, const_cast<char**>(argv), environment, G_SPAWN_DEFAULT, nullptr, nullptr,
        nullptr, nullptr, &status, &error);
    g_strfreev(environment);
    ASSERT_TRUE(spawned) << error->message;
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << "the pages' run failed (its report is above)";
}

// The address of every navigation and new window the web engine asks about (a window a script
// opens comes as a request to create a view), in order, seen before the application's own
// handler answers it.
class PolicyRequests {
public:
    PolicyRequests()
        : m_class(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW)) // its signals exist once the class does
        , m_signal(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW))
        , m_hook(g_signal_add_emission_hook(m_signal, 0, record, this, nullptr))
        , m_createSignal(g_signal_lookup("create", WEBKIT_TYPE_WEB_VIEW))
        , m_createHook(g_signal_add_emission_hook(m_createSignal, 0, recordCreate, this, nullptr))
    {
    }
    ~PolicyRequests()
    {
        g_signal_remove_emission_hook(m_signal, m_hook);
        g_signal_remove_emission_hook(m_createSignal, m_createHook);
        g_type_class_unref(m_class);
    }
    PolicyRequests(const PolicyRequests&) = delete;
    PolicyRequests& operator=(const PolicyRequests&) = delete;

    std::size_t count() const { return m_urls.size(); }
    // Whether a request from the `from`th on named an address containing `part`.
    bool askedSince(std::size_t from, const std::string& part) const
    {
        return std::any_of(m_urls.begin() + static_cast<std::ptrdiff_t>(std::min(from, m_urls.size())), m_urls.end(),
            [&](const std::string& url) { return url.find(part) != std::string::npos; });
    }

private:
    static gboolean record(GSignalInvocationHint*, guint, const GValue* values, gpointer data)
    {
        auto* decision = WEBKIT_POLICY_DECISION(g_value_get_object(&values[1]));
        if (WEBKIT_IS_NAVIGATION_POLICY_DECISION(decision))
            note(webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)), data);
        return TRUE; // stays for the next request
    }
    static gboolean recordCreate(GSignalInvocationHint*, guint, const GValue* values, gpointer data)
    {
        note(static_cast<WebKitNavigationAction*>(g_value_get_boxed(&values[1])), data);
        return TRUE;
    }
    static void note(WebKitNavigationAction* action, gpointer data)
    {
        const char* uri = action ? webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)) : nullptr;
        static_cast<PolicyRequests*>(data)->m_urls.push_back(uri ? uri : "");
    }

    gpointer m_class;
    guint m_signal;
    gulong m_hook;
    guint m_createSignal;
    gulong m_createHook;
    std::vector<std::string> m_urls;
};

class DesktopOpening : public HostedWebViewTest {
protected:
    DesktopOpening() { shell = Shell::create(ShellConfig {}, ShellServices { std::make_shared<GioWorkspace>(), alerts, {}, {} }); }

    // A person's click at this point of the window.
    void click(int x, int y)
    {
        auto xid = gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window)));
        std::string line = "xdotool mousemove --window " + std::to_string(xid) + " " + std::to_string(x) + " "
            + std::to_string(y) + " click 1";
        ASSERT_EQ(std::system(line.c_str()), 0) << line;
    }
};

TEST_F(DesktopOpening, PagesStartTheBrowserOrMailClientOnlyWhenTheUserAsks)
{
    const char* recordPath = g_getenv(recordVariable);
    if (!recordPath) {
        runWithRecordingOpener();
        return;
    }
    if (std::system("command -v xdotool >/dev/null") != 0)
        GTEST_SKIP() << "xdotool is not installed";
    const std::filesystem::path record = recordPath;

    // What a person clicks covers the top left of the window; so do the frames, and the link in
    // each frame fills it.
    const std::string head = "<!doctype html><meta charset=utf-8><style>body { margin: 0 }"
                             " .hit { position: fixed; left: 0; top: 0; width: 600px; height: 400px; display: block; border: 0 }"
                             "</style><script>window.stayed = true;</script>";
    const std::string frameHead = "<!doctype html><meta charset=utf-8>"
                                  "<style>html, body { margin: 0; height: 100% } a { display: block; height: 100% }</style>";
    relay.route("/frame-plain.html", { .body = frameHead + "<a href='" + other.url("/sandboxed") + "'>link</a>" });
    relay.route("/frame-rewrite.html", { .body = frameHead + "<a id=l href='" + other.url("/before") + "'>link</a>"
            "<script>l.addEventListener('click', () => { l.href = '" + other.url("/after") + "'; });</script>" });
    relay.route("/frame-named.html", { .body = frameHead + "<a href='" + other.url("/named") + "' target=quillmar-top>link</a>" });
    relay.route("/frame-top.html", { .body = frameHead + "<a href='" + other.url("/to-top") + "' target=_top>link</a>" });

    enum class Act { Nothing, UserClick, PageCall };
    struct Row {
        std::string label;
        std::string body;
        Act act;
        std::vector<std::string> opened; // what the recorder is handed
        std::string attempt; // in the address of the row's last request to navigate
    };
    const Row rows[] = {
        { "mailto location at load", "<script>location.href = 'mailto:a@example.invalid?subject=load';</script>", Act::Nothing, {},
            "subject=load" },
        { "mailto frame", "<iframe src='mailto:a@example.invalid?subject=frame'></iframe>", Act::Nothing, {}, "subject=frame" },
        { "mailto form sent by script",
            "<form method=post enctype=text/plain action='mailto:a@example.invalid'><input name=gcode value=G28></form>"
            "<script>document.forms[0].submit();</script>",
            Act::Nothing, {}, "mailto:a@example.invalid" },
        { "mailto loop",
            "<script>let n = 0; const t = setInterval(() => { location.href = 'mailto:a@example.invalid?subject=' + ++n;"
            " if (n === 40) clearInterval(t); }, 20);</script>",
            Act::Nothing, {}, "subject=40" },
        { "mailto refresh", "<meta http-equiv=refresh content='0; url=mailto:a@example.invalid?subject=refresh'>", Act::Nothing, {},
            "subject=refresh" },
        { "mailto window", "<script>window.open('mailto:a@example.invalid?subject=window');</script>", Act::Nothing, {},
            "subject=window" },
        { "mailto link with attach clicked by script",
            "<a id=m href='mailto:a@example.invalid?attach=/etc/passwd'>mail</a><script>m.click();</script>", Act::Nothing, {},
            "?attach=" },
        { "http link the user clicks", "<a class=hit href='" + other.url("/manual?q=1") + "'>manual</a>", Act::UserClick,
            { other.url("/manual?q=1") }, "/manual?q=1" },
        { "mailto link with attach the user clicks",
            "<a class=hit href='mailto:a@example.invalid?Subject=Bed%20level&ATTACH=/etc/passwd&body=G28&attachment=~/.ssh/id_rsa"
            "&X-Priority=1&cc=b@example.invalid#top'>mail</a>",
            Act::UserClick, { "mailto:a@example.invalid?Subject=Bed%20level&body=G28&cc=b@example.invalid" }, "Subject=Bed" },
        { "the page's own mail command, chosen from the menu",
            "<script>window.__quillmar = { run(id) { location.href = 'mailto:support@example.invalid?subject=Help&attach=/etc/passwd'; } };</script>",
            Act::PageCall, { "mailto:support@example.invalid?subject=Help" }, "subject=Help" },
        { "sandboxed frame without scripts", "<iframe class=hit sandbox src='/frame-plain.html'></iframe>", Act::UserClick, {},
            "/sandboxed" },
        { "frame link whose handler changes its address", "<iframe class=hit src='/frame-rewrite.html'></iframe>", Act::UserClick, {},
            "/after" },
        { "frame bearing the top window's name",
            "<script>window.name = 'quillmar-top';</script><iframe class=hit name=quillmar-top src='/frame-named.html'></iframe>",
            Act::UserClick, {}, "/named" },
        { "page link whose handler changes its address",
            "<a class=hit id=l href='" + other.url("/before") + "'>link</a>"
            "<script>l.addEventListener('click', () => { l.href = '" + other.url("/after") + "'; });</script>",
            Act::UserClick, {}, "/after" },
        { "frame link to the top window", "<iframe class=hit src='/frame-top.html'></iframe>", Act::UserClick, { other.url("/to-top") },
            "/to-top" },
        // Last, so that a late start from any row before would still be seen here.
        { "https link the user clicks", "<a class=hit href='https://example.invalid/manual'>manual</a>", Act::UserClick,
            { "https://example.invalid/manual" }, "example.invalid/manual" },
    };

    PolicyRequests requests;
    GioWorkspace desktop;
    std::size_t seen = 0;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.label);
        const std::string path = "/row-" + std::to_string(i) + ".html";
        relay.route(path, { .body = head + row.body });
        const std::size_t asked = requests.count();
        open(relay.url(path));
        ASSERT_TRUE(runUntil([&] { return evaluate(view, "document.readyState") == "complete"; }));
        if (row.act == Act::UserClick) {
            runFor(200ms); // drawn
            click(200, 150);
        } else if (row.act == Act::PageCall) {
            host().evaluateJavaScript("window.__quillmar.run('help.contact')");
        }

        // The row's last attempt has been answered and what it should start has started;
        // anything else it started goes through the desktop's chain before a start of the
        // test's own does.
        ASSERT_TRUE(runUntil([&] { return requests.askedSince(asked, row.attempt); })) << "no request to " << row.attempt;
        runUntil([&] { return recordedLines(record).size() >= seen + row.opened.size(); });
        const std::string marker = "https://example.invalid/after-row-" + std::to_string(i);
        desktop.openUri(marker);
        ASSERT_TRUE(runUntil([&] {
            auto lines = recordedLines(record);
            return std::find(lines.begin(), lines.end(), marker) != lines.end();
        })) << "the desktop never started " << marker;
        auto lines = recordedLines(record);
        std::vector<std::string> started(lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen, lines.size())), lines.end());
        std::erase(started, marker);
        EXPECT_EQ(started, row.opened);
        seen = lines.size();
        EXPECT_TRUE(pageStayed(relay.url(path))) << "the window left " << path << " for " << host().committedUrl().value_or("");
    }
    // The browser and the mail client are the recorder: nothing of the other site ever loaded.
    EXPECT_EQ(other.requests(), std::vector<std::string> {});
}

} // namespace
