#include "webview/gtk/WebViewHost.h"

#include "platform/async/GObjectPtr.h"
#include "platform/system/StartTrace.h"
#include "platform/gtk/GtkSavePanel.h"
#include "webview/gtk/WebViewDialogs.h"
#include "webview/gtk/WebViewDownloads.h"
#include "webview/Coordinator.h"
#include "webview/PageMessage.h"
#include "webview/PageScripts.h"

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

namespace quillmar {

namespace {

// The link watcher (webview/scripts/link-watcher.js) runs in this world of its own in every
// frame and posts on this channel: the names the script uses.
constexpr const char* linkWatcherWorld = "quillmar-link-watcher";
constexpr const char* linkWatcherChannel = "quillmarLinks";
// What a view waiting for its page loads meanwhile (WebViewHost::warmUp).
constexpr const char* warmUpUrl = "about:blank";

// One network session per pair of folders for the whole process, like a default data store:
// two sessions must never share the same folders.
WebKitNetworkSession* networkSession(const WebViewHostOptions& options)
{
    static auto* sessions = new std::map<std::pair<std::string, std::string>, GObjectPtr<WebKitNetworkSession>>;
    auto key = std::make_pair(options.dataDirectory, options.cacheDirectory);
    auto& session = (*sessions)[key];
    if (!session) {
        session = adoptGObject(webkit_network_session_new(options.dataDirectory.c_str(), options.cacheDirectory.c_str()));
        // The view only ever loads the relay on 127.0.0.1: a proxy from the environment or the
        // desktop settings would only stand in the way (or see the page's traffic).
        webkit_network_session_set_proxy_settings(session.get(), WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    }
    return session.get();
}

NavigationType navigationType(WebKitNavigationType type)
{
    switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
        return NavigationType::LinkActivated;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
        return NavigationType::FormSubmitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
        return NavigationType::BackForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
        return NavigationType::Reload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
        return NavigationType::FormResubmitted;
    case WEBKIT_NAVIGATION_TYPE_OTHER:
        break;
    }
    return NavigationType::Other;
}

std::optional<std::string> requestUrl(WebKitURIRequest* request)
{
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri || !*uri)
        return std::nullopt;
    return std::string(uri);
}

NavigationActionInfo actionInfo(WebKitNavigationAction* action, TargetFrame target)
{
    NavigationActionInfo info;
    info.url = requestUrl(webkit_navigation_action_get_request(action));
    info.type = navigationType(webkit_navigation_action_get_navigation_type(action));
    info.target = target;
    info.userGesture = webkit_navigation_action_is_user_gesture(action);
    // The download attribute arrives through the link watcher's notes.
    return info;
}

NavigationResponseInfo responseInfo(WebKitResponsePolicyDecision* decision)
{
    NavigationResponseInfo info;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    // Only HTTP responses carry headers.
    if (SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr) {
        info.isHttp = true;
        // Repeated headers read as one, joined by commas, as HTTP defines.
        if (const char* disposition = soup_message_headers_get_list(headers, "Content-Disposition"))
            info.contentDisposition = disposition;
    }
    info.canShowMimeType = webkit_response_policy_decision_is_mime_type_supported(decision);
    return info;
}

void apply(WebKitPolicyDecision* decision, PolicyDecision result)
{
    switch (result) {
    case PolicyDecision::Allow:
        webkit_policy_decision_use(decision);
        return;
    case PolicyDecision::Download:
        // WebKit makes a WebKitDownload and announces it on the network session
        // ("download-started"); the save panel and the move into place hook in there.
        webkit_policy_decision_download(decision);
        return;
    case PolicyDecision::Cancel:
        break;
    }
    webkit_policy_decision_ignore(decision);
}

std::optional<nlohmann::json> jsonOf(JSCValue* value)
{
    // Posted values cross as JSON, the way WebKit hands them to native code: objects become
    // objects with string keys, arrays arrays, numbers and booleans numbers and booleans.
    char* text = value ? jsc_value_to_json(value, 0) : nullptr;
    if (!text)
        return std::nullopt;
    auto parsed = PageMessage::parseBody(text);
    g_free(text);
    return parsed;
}

struct HostHolder {
    std::shared_ptr<WebViewHost> host;
};

const char* hostKey = "quillmar-web-view-host";

// Zoom stays at 100%: the page is laid out for the window and has no zoom of its own.
void blockZoom(GtkWidget* view)
{
    GtkGesture* pinch = gtk_gesture_zoom_new();
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(pinch), GTK_PHASE_CAPTURE);
    // Claiming the pinch before WebKit's own zoom gesture sees it denies that gesture.
    g_signal_connect(pinch, "begin", G_CALLBACK(+[](GtkGesture* gesture, GdkEventSequence* sequence, gpointer) {
        gtk_gesture_set_sequence_state(gesture, sequence, GTK_EVENT_SEQUENCE_CLAIMED);
    }), nullptr);
    gtk_widget_add_controller(view, GTK_EVENT_CONTROLLER(pinch));

    // Ctrl+wheel still reaches the page (it may zoom a preview of its own); whatever would
    // change the view's zoom (that gesture, a key binding of a later WebKit) is undone.
    webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), 1.0);
    g_signal_connect(view, "notify::zoom-level", G_CALLBACK(+[](WebKitWebView* webView, GParamSpec*, gpointer) {
        if (webkit_web_view_get_zoom_level(webView) != 1.0)
            webkit_web_view_set_zoom_level(webView, 1.0);
    }), nullptr);
}

} // namespace

WebViewHostOptions WebViewHost::defaultOptions(const char* applicationId)
{
    WebViewHostOptions options;
    char* data = g_build_filename(g_get_user_data_dir(), applicationId, nullptr);
    char* cache = g_build_filename(g_get_user_cache_dir(), applicationId, nullptr);
    options.dataDirectory = data;
    options.cacheDirectory = cache;
    g_free(data);
    g_free(cache);
    return options;
}

GtkWidget* WebViewHost::create(std::unique_ptr<Coordinator> coordinator, const std::string& url, const WebViewHostOptions& options)
{
    auto settings = adoptGObject(webkit_settings_new());
    webkit_settings_set_enable_fullscreen(settings.get(), TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
    // window.open reaches the new-window policy whether or not a click started it; WebKit's
    // pop-up blocker would otherwise drop a script's or a timer's request before it is asked.
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
    if (!options.hardwareAcceleration)
        webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    auto contentManager = adoptGObject(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler(contentManager.get(), pageMessageChannel.data(), nullptr);
    webkit_user_content_manager_register_script_message_handler(contentManager.get(), linkWatcherChannel, linkWatcherWorld);
    const std::string linkWatcher = PageScripts::linkWatcher();
    WebKitUserScript* watcher = webkit_user_script_new_for_world(linkWatcher.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, linkWatcherWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(contentManager.get(), watcher);
    webkit_user_script_unref(watcher);

    GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW,
        "network-session", networkSession(options),
        "settings", settings.get(),
        "user-content-manager", contentManager.get(),
        nullptr));
    WebKitWebView* view = WEBKIT_WEB_VIEW(widget);

    const GdkRGBA black { 0, 0, 0, 1 };
    webkit_web_view_set_background_color(view, &black);
    blockZoom(widget);

    auto host = std::shared_ptr<WebViewHost>(new WebViewHost(view, std::move(coordinator), url, options.startTimeout));
    WebViewHost* raw = host.get();
    raw->m_keepsFailing = options.keepsFailing;

    // The view owns the host; disposing the view frees it (and the Coordinator with it).
    // Weak-reference notifications run during dispose, so nobody can reach a half-gone view.
    auto* holder = new HostHolder { host };
    g_object_set_data(G_OBJECT(view), hostKey, holder);
    g_object_weak_ref(G_OBJECT(view), [](gpointer data, GObject* disposed) {
        g_object_set_data(disposed, hostKey, nullptr);
        delete static_cast<HostHolder*>(data);
    }, holder);

    g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), raw);
    g_signal_connect(view, "create", G_CALLBACK(createWebView), raw);
    g_signal_connect(view, "load-changed", G_CALLBACK(loadChanged), raw);
    g_signal_connect(view, "load-failed", G_CALLBACK(loadFailed), raw);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(webProcessTerminated), raw);
    std::string pageSignal = "script-message-received::" + std::string(pageMessageChannel);
    g_signal_connect_object(contentManager.get(), pageSignal.c_str(), G_CALLBACK(pageMessage), view, G_CONNECT_DEFAULT);
    std::string noteSignal = std::string("script-message-received::") + linkWatcherChannel;
    g_signal_connect_object(contentManager.get(), noteSignal.c_str(), G_CALLBACK(linkNote), view, G_CONNECT_DEFAULT);
    WebViewDialogs::install(view, contentManager.get());

    WebViewDownloads::attach(view, raw->coordinator().downloads(),
        options.savePanel ? options.savePanel : std::make_shared<GtkSavePanel>(widget));

    if (options.loadAtOnce)
        raw->load();
    else
        raw->warmUp();
    return widget;
}

WebViewHost* WebViewHost::of(WebKitWebView* view)
{
    auto* holder = static_cast<HostHolder*>(g_object_get_data(G_OBJECT(view), hostKey));
    return holder ? holder->host.get() : nullptr;
}

std::shared_ptr<WebViewHost> WebViewHost::sharedOf(WebKitWebView* view)
{
    auto* holder = static_cast<HostHolder*>(g_object_get_data(G_OBJECT(view), hostKey));
    return holder ? holder->host : nullptr;
}

WebViewHost::WebViewHost(WebKitWebView* view, std::unique_ptr<Coordinator> coordinator, std::string url,
    std::chrono::milliseconds startTimeout)
    : m_view(view)
    , m_coordinator(std::move(coordinator))
    , m_url(std::move(url))
    , m_startTimeoutLength(startTimeout)
{
}

void WebViewHost::load()
{
    if (std::exchange(m_loadStarted, true))
        return;
    armStartTimeout(m_startTimeoutLength);
    // Loading now would cancel the empty document's load, whose events could then still be on
    // their way and be taken for the page's: endWarmUp starts it.
    if (!m_warmingUp)
        webkit_web_view_load_uri(m_view, m_url.c_str());
}

void WebViewHost::warmUp()
{
    if (m_loadStarted || std::exchange(m_warmingUp, true))
        return;
    webkit_web_view_load_uri(m_view, warmUpUrl);
}

void WebViewHost::endWarmUp()
{
    if (std::exchange(m_warmingUp, false) && m_loadStarted)
        webkit_web_view_load_uri(m_view, m_url.c_str());
}

WebViewHost::~WebViewHost()
{
    disarmStartTimeout();
}

void WebViewHost::evaluateJavaScript(const std::string& script)
{
    // Main world, main frame, no completion: the value and any exception are dropped.
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()),
        nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool WebViewHost::performEditCommand(EditCommand command)
{
    GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(m_view));
    GtkWidget* focus = root ? gtk_root_get_focus(root) : nullptr;
    if (focus && focus != GTK_WIDGET(m_view) && !gtk_widget_is_ancestor(focus, GTK_WIDGET(m_view)))
        return false;
    const char* name = nullptr;
    switch (command) {
    case EditCommand::undo: name = WEBKIT_EDITING_COMMAND_UNDO; break;
    case EditCommand::redo: name = WEBKIT_EDITING_COMMAND_REDO; break;
    case EditCommand::cut: name = WEBKIT_EDITING_COMMAND_CUT; break;
    case EditCommand::copy: name = WEBKIT_EDITING_COMMAND_COPY; break;
    case EditCommand::paste: name = WEBKIT_EDITING_COMMAND_PASTE; break;
    case EditCommand::pasteAsPlainText: name = WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT; break;
    // WebKit's own name for it; WebKitGTK has no constant.
    case EditCommand::deleteSelection: name = "Delete"; break;
    case EditCommand::selectAll: name = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
    }
    webkit_web_view_execute_editing_command(m_view, name);
    return true;
}

// WebKitGTK has no time-out per request, and its network layer waits as long as the relay keeps
// the connection open. A main-context timer stands in: if the start page has not committed
// (its response has not begun to show) when it fires, the load is stopped, as a request that
// timed out would be. Later navigations are the page's own and are not timed.
void WebViewHost::armStartTimeout(std::chrono::milliseconds timeout)
{
    m_startTimeout = g_timeout_add(static_cast<guint>(timeout.count()), [](gpointer data) -> gboolean {
        auto* host = static_cast<WebViewHost*>(data);
        host->m_startTimeout = 0;
        // A warm-up that has not ended by now stops with the page's load, which it held back.
        host->m_warmingUp = false;
        webkit_web_view_stop_loading(host->m_view);
        return G_SOURCE_REMOVE;
    }, this);
}

void WebViewHost::disarmStartTimeout()
{
    if (m_startTimeout)
        g_source_remove(std::exchange(m_startTimeout, 0));
}

gboolean WebViewHost::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto* host = static_cast<WebViewHost*>(data);
    auto& coordinator = host->coordinator();
    // During the warm-up only the empty document loads; nothing else is there to ask.
    if (host->m_warmingUp) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            if (requestUrl(webkit_navigation_action_get_request(action)) == warmUpUrl) {
                webkit_policy_decision_use(decision);
                return TRUE;
            }
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Every request is answered here, explicitly: WebKit would take an unanswered one as "use".
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        // A navigation action has a target frame; a new-window action has none. Whether the
        // frame is a sub-frame is known only for followed links, from the link watcher.
        TargetFrame target = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? TargetFrame::NewWindow : TargetFrame::Main;
        apply(decision, coordinator.decideNavigationAction(actionInfo(action, target)));
        break;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        apply(decision, coordinator.decideNavigationResponse(responseInfo(WEBKIT_RESPONSE_POLICY_DECISION(decision))));
        break;
    default:
        webkit_policy_decision_ignore(decision);
        break;
    }
    return TRUE;
}

GtkWidget* WebViewHost::createWebView(WebKitWebView*, WebKitNavigationAction* action, gpointer data)
{
    auto& coordinator = static_cast<WebViewHost*>(data)->coordinator();
    coordinator.decideNewWindow(requestUrl(webkit_navigation_action_get_request(action)));
    return nullptr; // never a second web view
}

void WebViewHost::loadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    auto* host = static_cast<WebViewHost*>(data);
    if (host->m_warmingUp) {
        if (event == WEBKIT_LOAD_FINISHED)
            host->endWarmUp();
        return;
    }
    switch (event) {
    case WEBKIT_LOAD_COMMITTED: {
        StartTrace::mark("page committed");
        host->disarmStartTimeout();
        // From here on the new document is the one whose messages count; before, the old
        // document could still post, and was judged by its own URL.
        const char* uri = webkit_web_view_get_uri(view);
        host->m_committedUrl = uri ? std::optional<std::string>(uri) : std::nullopt;
        host->coordinator().didCommitNavigation();
        break;
    }
    case WEBKIT_LOAD_FINISHED:
        StartTrace::mark("page loaded");
        host->disarmStartTimeout();
        break;
    default:
        break;
    }
}

gboolean WebViewHost::loadFailed(WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer data)
{
    auto* host = static_cast<WebViewHost*>(data);
    if (host->m_warmingUp) {
        // No error page for the empty document: the page's own load follows.
        host->endWarmUp();
        return TRUE;
    }
    host->disarmStartTimeout();
    return FALSE; // WebKit shows what it shows
}

void WebViewHost::webProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data)
{
    // A crash, the memory limit, or an end asked for through the API: the page is gone either way.
    auto* host = static_cast<WebViewHost*>(data);
    if (host->m_warmingUp) {
        // The page's load, if asked for, starts a new process.
        host->endWarmUp();
        return;
    }
    if (host->coordinator().didTerminateWebProcess(WebProcessCrashes::Clock::now())) {
        webkit_web_view_reload(view);
        return;
    }
    if (host->m_keepsFailing)
        host->m_keepsFailing();
}

void WebViewHost::reloadAfterFailures()
{
    m_coordinator->forgetWebProcessCrashes();
    webkit_web_view_reload(m_view);
}

void WebViewHost::pageMessage(WebKitUserContentManager*, JSCValue* value, gpointer viewData)
{
    WebViewHost* host = of(WEBKIT_WEB_VIEW(viewData));
    if (!host)
        return;
    auto body = jsonOf(value);
    if (!body)
        return;
    host->coordinator().didReceiveScriptMessage(pageMessageChannel, host->m_committedUrl, *body);
}

void WebViewHost::linkNote(WebKitUserContentManager*, JSCValue* value, gpointer viewData)
{
    WebViewHost* host = of(WEBKIT_WEB_VIEW(viewData));
    if (!host)
        return;
    if (auto body = jsonOf(value))
        host->coordinator().didNoteLinkActivation(*body);
}

} // namespace quillmar
