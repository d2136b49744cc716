#pragma once

// The web view that shows the relay's page, realised with WebKitGTK. It owns the Coordinator,
// feeds it what WebKit reports (translated into the neutral types of webview/) and carries out
// its decisions. The host belongs to its WebKitWebView: it is freed when the view is disposed,
// so the Shell's weak reference reads empty exactly when the view is gone.

#include "platform/ports/PageView.h"
#include "platform/ports/SavePanel.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <webkit/webkit.h>

namespace quillmar {

class Coordinator;

struct WebViewHostOptions {
    // Folders of the persistent website data (cookies, local storage) and of the cache.
    std::string dataDirectory;
    std::string cacheDirectory;
    // The start page must have begun to show (committed) within this time, or its load stops.
    std::chrono::milliseconds startTimeout = std::chrono::seconds(60);
    // WebKit's hardware acceleration (accelerated compositing); off where GL is software.
    bool hardwareAcceleration = true;
    // Asks where downloads go; empty: GTK's file chooser on the view's window.
    std::shared_ptr<SavePanel> savePanel;
    // Called instead of a reload when the web process has crashed too often (see
    // WebProcessCrashes); empty: the view stays as the last crash left it.
    std::function<void()> keepsFailing;
    // False: the view waits for load(). Made while the page's server is still starting, it
    // loads an empty document meanwhile (see warmUp).
    bool loadAtOnce = true;
};

class WebViewHost final : public PageView {
public:
    // Creates the configured web view for `url`, whose reports go to `coordinator`, and starts
    // loading unless options.loadAtOnce is false. Returns the view, floating, for the caller to
    // put into the window.
    static GtkWidget* create(std::unique_ptr<Coordinator> coordinator, const std::string& url, const WebViewHostOptions& options);

    // The options for the application's own data folders: XDG data and cache, under `applicationId`.
    static WebViewHostOptions defaultOptions(const char* applicationId);

    // The host of a view made by create(), while the view lives.
    static WebViewHost* of(WebKitWebView* view);
    // The same host as a shared reference, for holders that keep only a weak one.
    static std::shared_ptr<WebViewHost> sharedOf(WebKitWebView* view);

    ~WebViewHost() override;

    void evaluateJavaScript(const std::string& script) override;
    bool performEditCommand(EditCommand command) override;

    WebKitWebView* view() const { return m_view; }
    Coordinator& coordinator() { return *m_coordinator; }
    // The URL of the document the view last committed, if it has committed one.
    const std::optional<std::string>& committedUrl() const { return m_committedUrl; }

    // Starts loading the page the view was made for, once; later calls do nothing. During a
    // warm-up the page's load begins as soon as the empty document is in.
    void load();

    // Loads the page again after the reloads had stopped, with the crashes forgotten.
    void reloadAfterFailures();

private:
    WebViewHost(WebKitWebView* view, std::unique_ptr<Coordinator> coordinator, std::string url,
        std::chrono::milliseconds startTimeout);

    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer host);
    static GtkWidget* createWebView(WebKitWebView*, WebKitNavigationAction*, gpointer host);
    static void loadChanged(WebKitWebView*, WebKitLoadEvent, gpointer host);
    static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer host);
    static void webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer host);
    static void pageMessage(WebKitUserContentManager*, JSCValue*, gpointer host);
    static void linkNote(WebKitUserContentManager*, JSCValue*, gpointer host);

    void armStartTimeout(std::chrono::milliseconds timeout);
    void disarmStartTimeout();

    // Loads an empty document (about:blank) into a view that waits for load(): WebKit starts the
    // view's web process, which takes it a good part of the page's first load, while the page's
    // server is still starting, and the page's load later reuses that process. Nothing of the
    // warm-up reaches the Coordinator, and the view goes nowhere else meanwhile.
    void warmUp();
    // The empty document is in, or will not come: the page's load may go ahead.
    void endWarmUp();

    WebKitWebView* m_view; // not a reference: the view owns the host
    std::unique_ptr<Coordinator> m_coordinator;
    std::optional<std::string> m_committedUrl;
    std::function<void()> m_keepsFailing;
    guint m_startTimeout = 0;
    const std::string m_url;
    const std::chrono::milliseconds m_startTimeoutLength;
    bool m_loadStarted = false;
    bool m_warmingUp = false;
};

} // namespace quillmar
