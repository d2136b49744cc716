#pragma once

#include <memory>
#include <string>

#include <gtk/gtk.h>

namespace quillmar {

class Shell;

struct WebViewHostOptions;

// The content of the running phase for the given page address: a new floating widget.
GtkWidget* createRunningContent(const std::shared_ptr<Shell>& shell, const std::string& url);

// The relay page's web view for `url`, its Coordinator reporting to `shell`, and the Shell's
// weak `webView` set to its host.
GtkWidget* createRelayWebView(const std::shared_ptr<Shell>& shell, const std::string& url, const WebViewHostOptions& options);

} // namespace quillmar
