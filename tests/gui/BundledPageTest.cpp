// The bundled web interface, served by the bundled relay with its simulated printer, in the
// real web view: it loads without script errors and reports its commands.

#include "WebViewTestSupport.h"
#include "shell/UploadQueue.h"
#include "support/TestEnvironment.h"
#include "support/ShellTestAccess.h"

#include <fstream>
#include <set>

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>

using namespace quillmar;
using namespace quillmar::testing;
using nlohmann::json;

namespace {

// Tries a plain TCP connection with a timeout of one second. Being accepted is enough; no request
// is sent, and dropping the last reference closes the connection.
bool answers(int port)
{
    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_timeout(client, 1);
    GSocketConnection* connection = g_socket_client_connect_to_host(client, "127.0.0.1", static_cast<guint16>(port), nullptr, nullptr);
    bool ok = connection != nullptr;
    if (connection)
        g_object_unref(connection);
    g_object_unref(client);
    return ok;
}

// Collects the command ids straight from the source file, independently of the application's own
// decoder. A missing or malformed file gives an empty set, which the test refuses. An id listed in
// two menus counts once.
std::set<std::string> catalogIds()
{
    std::ifstream in(std::string(QUILLMAR_SOURCE_DIR) + "/web/src/commands.json");
    json catalog = json::parse(in, nullptr, false);
    std::set<std::string> ids;
    std::function<void(const json&)> walk = [&](const json& items) {
        if (!items.is_array())
            return;
        for (const auto& entry : items) {
            if (!entry.is_object())
                continue;
            // A row with "items" is a submenu, so only its children contribute ids. Rows with
            // neither items nor a string id are skipped.
            if (entry.contains("items"))
                walk(entry["items"]);
            else if (entry.contains("id") && entry["id"].is_string())
                ids.insert(entry["id"].get<std::string>());
        }
    };
    if (catalog.is_object() && catalog.contains("menus")) {
        for (const auto& menu : catalog["menus"])
            walk(menu.value("items", json::array()));
    }
    return ids;
}

class BundledPage : public HostedWebViewTest {
protected:
    void SetUp() override
    {
        char* files = g_build_filename(testDataFolder().c_str(), "relay-files", nullptr);
        g_mkdir_with_parents(files, 0700);
        port = static_cast<int>(unusedPort());
        std::string portText = std::to_string(port);
        // The script path is relative and resolves because the child starts in the web folder.
        // Python's -I ignores the user's environment settings and -B writes no bytecode into the
        // source tree. The array borrows portText and files, so both must live until the spawn
        // returns.
        const char* argv[] = { "/usr/bin/python3", "-I", "-B", "tools/relay/quill_relay.py", "--port", portText.c_str(),
            "--fake-port", "Sim", "--only-fake", "--no-caffeinate", "--files-dir", files, nullptr };
        std::string web = std::string(QUILLMAR_SOURCE_DIR) + "/web";
        GError* error = nullptr;
        // Without DO_NOT_REAP_CHILD GLib would reap the child itself, and TearDown could not wait
        // for it.
        bool spawned = g_spawn_async(web.c_str(), const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &relayPid, &error);
        g_free(files);
        ASSERT_TRUE(spawned) << (error ? error->message : "");
        // The spawn returns before the relay is listening, so the port is polled.
        ASSERT_TRUE(runUntil([&] { return answers(port); })) << "the bundled relay did not answer";
    }

    void TearDown() override
    {
        HostedWebViewTest::TearDown();
        // The guard matters: after a failed spawn the pid is still 0, and kill with 0 would signal
        // the test's own process group. Waiting afterwards leaves no zombie behind.
        if (relayPid > 0) {
            kill(relayPid, SIGTERM);
            int status = 0;
            waitpid(relayPid, &status, 0);
            g_spawn_close_pid(relayPid);
        }
    }

    GPid relayPid = 0;
    int port = 0;
};

TEST_F(BundledPage, LoadsWithoutScriptErrorsAndReportsItsCommands)
{
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    open(url);
    // Errors of the page's scripts, caught from the start of each document.
    WebKitUserScript* catcher = webkit_user_script_new(
        "window.__errors = [];"
        "addEventListener('error', (e) => __errors.push(String(e.message || e.type)));"
        "addEventListener('unhandledrejection', (e) => __errors.push('rejection: ' + String(e.reason)));",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), catcher);
    webkit_user_script_unref(catcher);
    // A user script runs only in documents loaded after it was added, so the page is loaded a
    // second time and that load is the one examined.
    webkit_web_view_reload(view);
    ASSERT_TRUE(waitForLoads(2));
    // Shows that the catcher really ran, so an empty list later means that no errors occurred.
    ASSERT_EQ(evaluate(view, "Array.isArray(window.__errors)"), true);

    const std::set<std::string> ids = catalogIds();
    ASSERT_FALSE(ids.empty()) << "no commands in web/src/commands.json";
    ASSERT_TRUE(runUntil([&] { return !shell->commands().state().empty(); })) << "the page reported no commands";
    for (const auto& [id, state] : shell->commands().state())
        EXPECT_TRUE(ids.contains(id)) << id << " is not in the catalog";
    // Every reported id is in the catalog, so equal counts mean that none is missing either.
    EXPECT_EQ(shell->commands().state().size(), ids.size());

    // Leaves time for late errors, such as a promise rejected after the load.
    runFor(std::chrono::seconds(1));
    EXPECT_EQ(evaluate(view, "window.__errors"), json::array());
    EXPECT_EQ(evaluate(view, "typeof window.__quillmar.run === 'function' && typeof window.__quillmar.showHelp === 'function'"), true);
    EXPECT_EQ(host().committedUrl(), url);
    EXPECT_TRUE(workspace->openedUris.empty());
}

TEST_F(BundledPage, AnOpenedFileShowsInTheFilesPanel)
{
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    // This shell is given the port of the relay that SetUp started. Its phase is set to Running
    // directly, so no start sequence launches another relay.
    shell = Shell::create(ShellConfig { port, {} }, ShellServices { workspace, alerts, {}, {} });
    ShellTestAccess::setPhase(*shell, Running { url });
    open(url);
    auto file = std::filesystem::path(testDataFolder()) / "opened-with-quillmar.gcode";
    // The temporary stream closes at the end of this statement, so the content is written before
    // the file is queued.
    std::ofstream(file) << "G28\nG1 X5 Y5\n";

    auto uploads = UploadQueue::create(shell);
    uploads->add({ file });
    const std::string shown = "(() => { const panel = document.getElementById('panel-files');"
                              " return !panel.classList.contains('hidden')"
                              " && document.getElementById('file-list').textContent.includes('opened-with-quillmar.gcode'); })()";
    // Upload and listing finish some time after add returns, so the page is asked repeatedly. The
    // script gives true only when the panel is visible and its list names the file.
    EXPECT_TRUE(runUntil([&] { return evaluate(view, shown) == true; }, std::chrono::seconds(20)))
        << "the Files panel does not list the file";
    EXPECT_TRUE(alerts->shown.empty());
}

} // namespace
