#include "app/RunningContent.h"

#include "app/AppIdentity.h"
#include "app/RenderingSetup.h"
#include "platform/gtk/WebViewHost.h"
#include "shell/Shell.h"
#include "webview/Coordinator.h"

namespace quillmar {

GtkWidget* createRunningContent(const std::shared_ptr<Shell>& shell, const std::string& url)
{
    // A new view, host and Coordinator each time the running phase is shown; they go when the
    // window content drops the widget.
    WebViewHostOptions options = WebViewHost::defaultOptions(applicationId);
    options.hardwareAcceleration = RenderingSetup::pageAccelerated();
    return createRelayWebView(shell, url, options);
}

GtkWidget* createRelayWebView(const std::shared_ptr<Shell>& shell, const std::string& url, const WebViewHostOptions& options)
{
    GtkWidget* widget = WebViewHost::create(std::make_unique<Coordinator>(url, shell), url, options);
    shell->webView = WebViewHost::sharedOf(WEBKIT_WEB_VIEW(widget));
    return widget;
}

} // namespace quillmar
