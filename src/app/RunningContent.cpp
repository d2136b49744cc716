#include "app/RunningContent.h"

#include "app/AppIdentity.h"
#include "platform/gtk/WebViewHost.h"

namespace quillmar {

GtkWidget* createRunningContent(const std::shared_ptr<Shell>& shell, const std::string& url)
{
    // A new view, host and Coordinator each time the running phase is shown; they go when the
    // window content drops the widget.
    return WebViewHost::create(shell, url, WebViewHost::defaultOptions(applicationId));
}

} // namespace quillmar
