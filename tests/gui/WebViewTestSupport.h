#pragma once

// A hosted web view for display tests: a Shell with recording doubles, the real WebKitGTK host
// in a window, loops that wait for loads, script results and policy requests, and a record of
// downloads. Website data goes to a folder of the test run, never the user's own.

#include "GuiTestSupport.h"
#include "LoopbackServer.h"
#include "unit/RecordingDoubles.h"

#include "app/RunningContent.h"
#include "webview/gtk/WebViewHost.h"
#include "shell/Shell.h"
#include "webview/Coordinator.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::testing {

inline const std::string& testDataFolder()
{
    static const std::string folder = [] {
        GError* error = nullptr;
        char* made = g_dir_make_tmp("quillmar-web-XXXXXX", &error);
        if (!made) {
            std::string message = error->message;
            g_error_free(error);
            throw std::runtime_error(message);
        }
        std::string path = made;
        g_free(made);
        return path;
    }();
    return folder;
}

inline WebViewHostOptions testHostOptions()
{
    WebViewHostOptions options;
    options.dataDirectory = testDataFolder() + "/data";
    options.cacheDirectory = testDataFolder() + "/cache";
    return options;
}

struct ScriptResult {
    std::optional<nlohmann::json> value; // absent for undefined
    std::optional<std::string> error;
};

// Evaluates in the page's main world and waits for the result.
inline ScriptResult evaluateForResult(WebKitWebView* view, const std::string& script)
{
    struct State {
        bool done = false;
        ScriptResult result;
    };
    auto state = std::make_shared<State>();
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<State>> holder(static_cast<std::shared_ptr<State>*>(data));
            State& state = **holder;
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (error) {
                state.result.error = error->message;
                g_error_free(error);
            } else if (value) {
                if (!jsc_value_is_undefined(value)) {
                    if (char* text = jsc_value_to_json(value, 0)) {
                        state.result.value = nlohmann::json::parse(text, nullptr, false);
                        g_free(text);
                    }
                }
                g_object_unref(value);
            }
            state.done = true;
        },
        new std::shared_ptr<State>(state));
    EXPECT_TRUE(runUntil([&] { return state->done; })) << "script did not finish: " << script;
    return state->result;
}

inline nlohmann::json evaluate(WebKitWebView* view, const std::string& script)
{
    ScriptResult result = evaluateForResult(view, script);
    EXPECT_FALSE(result.error) << script << ": " << result.error.value_or("");
    return result.value.value_or(nlohmann::json());
}

// One trip to the web process and back: whatever the page posted before has arrived.
inline void roundTrip(WebKitWebView* view)
{
    evaluateForResult(view, "0");
}

// Every policy request and new-window request of any web view, seen before anyone answers it.
class PolicyLog {
public:
    struct Entry {
        std::string signal; // "decide-policy" or "create"
        WebKitPolicyDecisionType type = WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
        std::string uri;
    };

    PolicyLog()
    {
        // The signals exist once the class does.
        m_class = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
        m_decideSignal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
        m_createSignal = g_signal_lookup("create", WEBKIT_TYPE_WEB_VIEW);
        m_decideHook = g_signal_add_emission_hook(m_decideSignal, 0, &PolicyLog::decideHook, this, nullptr);
        m_createHook = g_signal_add_emission_hook(m_createSignal, 0, &PolicyLog::createHook, this, nullptr);
    }
    ~PolicyLog()
    {
        g_signal_remove_emission_hook(m_decideSignal, m_decideHook);
        g_signal_remove_emission_hook(m_createSignal, m_createHook);
        g_type_class_unref(m_class);
    }

    const std::vector<Entry>& entries() const { return m_entries; }
    bool saw(const std::string& uri) const
    {
        for (const auto& entry : m_entries) {
            if (entry.uri == uri)
                return true;
        }
        return false;
    }
    bool waitFor(const std::string& uri) { return runUntil([&] { return saw(uri); }); }

private:
    static gboolean decideHook(GSignalInvocationHint*, guint count, const GValue* values, gpointer data)
    {
        if (count < 3)
            return TRUE;
        auto* decision = WEBKIT_POLICY_DECISION(g_value_get_object(&values[1]));
        auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
        WebKitURIRequest* request = nullptr;
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
            request = webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(decision));
        else
            request = webkit_navigation_action_get_request(
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
        static_cast<PolicyLog*>(data)->m_entries.push_back({ "decide-policy", type, webkit_uri_request_get_uri(request) });
        return TRUE;
    }
    static gboolean createHook(GSignalInvocationHint*, guint count, const GValue* values, gpointer data)
    {
        if (count < 2)
            return TRUE;
        auto* action = static_cast<WebKitNavigationAction*>(g_value_get_boxed(&values[1]));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        static_cast<PolicyLog*>(data)->m_entries.push_back({ "create", WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION, uri ? uri : "" });
        return TRUE;
    }

    gpointer m_class = nullptr;
    guint m_decideSignal = 0;
    guint m_createSignal = 0;
    gulong m_decideHook = 0;
    gulong m_createHook = 0;
    std::vector<Entry> m_entries;
};

// A Shell with recording doubles and the real host for a page of `relay`, shown in a window.
class HostedWebViewTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        closeView();
        if (m_downloadHandler && m_session)
            g_signal_handler_disconnect(m_session, m_downloadHandler);
    }

    // Creates the host for `url` (the relay origin is taken from it) and waits for the page.
    void open(const std::string& url)
    {
        closeView();
        window = gtk_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
        WebViewHostOptions options = testHostOptions();
        options.savePanel = savePanel;
        GtkWidget* widget = createRelayWebView(shell, url, options);
        view = WEBKIT_WEB_VIEW(widget);
        gtk_window_set_child(GTK_WINDOW(window), widget);
        gtk_window_present(GTK_WINDOW(window));
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
            auto* self = static_cast<HostedWebViewTest*>(data);
            if (event == WEBKIT_LOAD_COMMITTED)
                ++self->commits;
            if (event == WEBKIT_LOAD_FINISHED)
                ++self->loads;
        }), this);
        watchDownloads();
        ASSERT_TRUE(runUntil([&] { return loads >= 1; })) << "page did not load: " << url;
    }

    // Waits until `count` page loads have finished since open().
    bool waitForLoads(int count) { return runUntil([&] { return loads >= count; }); }

    void closeView()
    {
        if (!window)
            return;
        gtk_window_destroy(GTK_WINDOW(window));
        window = nullptr;
        view = nullptr;
        EXPECT_TRUE(runUntil([&] { return shell->pageView() == nullptr; })) << "the web view outlived its window";
        loads = commits = 0;
    }

    WebViewHost& host() { return *WebViewHost::of(view); }

    // Clicks a new link with these attributes, added to the page's (or a frame's) body.
    void clickLink(const std::string& href, const std::string& target = "", const std::string& inDocument = "document",
        bool download = false)
    {
        nlohmann::json args = { href, target, download };
        evaluate(view, "(() => { const [href, target, download] = " + args.dump() + "; const doc = " + inDocument
                + "; const a = doc.createElement('a'); a.href = href; if (target) a.target = target;"
                  " if (download) a.download = ''; a.textContent = 'link'; doc.body.append(a); a.click(); })()");
    }

    // Gives anything the engine still has in flight its turn.
    void settle()
    {
        roundTrip(view);
        runFor(std::chrono::milliseconds(300));
        roundTrip(view);
    }

    bool pageStayed(const std::string& url)
    {
        return host().committedUrl() == url && evaluate(view, "window.stayed === true") == true;
    }

    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
    // Where downloads are saved; empty before open(): GTK's own file chooser.
    std::shared_ptr<ScriptedSavePanel> savePanel = std::make_shared<ScriptedSavePanel>();
    std::shared_ptr<Shell> shell = Shell::create(ShellConfig {}, ShellServices { workspace, alerts, {}, {} });
    LoopbackServer relay;
    LoopbackServer other;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    int loads = 0;
    int commits = 0;
    std::vector<std::string> downloads; // request URIs of downloads the engine started

private:
    void watchDownloads()
    {
        WebKitNetworkSession* session = webkit_web_view_get_network_session(view);
        if (m_session == session)
            return;
        if (m_downloadHandler && m_session)
            g_signal_handler_disconnect(m_session, m_downloadHandler);
        m_session = session;
        // Only that a download began is noted; the scripted save panel cancels it unless the
        // test answers otherwise.
        m_downloadHandler = g_signal_connect(session, "download-started", G_CALLBACK(+[](WebKitNetworkSession*, WebKitDownload* download, gpointer data) {
            auto* self = static_cast<HostedWebViewTest*>(data);
            self->downloads.push_back(webkit_uri_request_get_uri(webkit_download_get_request(download)));
        }), this);
    }

    WebKitNetworkSession* m_session = nullptr;
    gulong m_downloadHandler = 0;
};

} // namespace quillmar::testing
