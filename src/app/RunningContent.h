#pragma once

#include "app/BlockedView.h"

#include <memory>
#include <string>

#include <gtk/gtk.h>

namespace quillmar {

class Shell;

struct WebViewHostOptions;

// The content of the running phase for the given page address: a new floating widget. It shows
// the page, or in its place, once the page's web process keeps crashing, the page-failing screen,
// whose Reload shows the page again and whose Quit takes `actions.quit`.
GtkWidget* createRunningContent(const std::shared_ptr<Shell>& shell, const std::string& url, BlockedViewActions actions);
// The same with the web view's options given (the website data folders, say).
GtkWidget* createRunningContent(const std::shared_ptr<Shell>& shell, const std::string& url, WebViewHostOptions options,
    BlockedViewActions actions);

// The running content for `url` made ahead, while the relay starts: its web view is made (and
// WebKit's processes start) but loads nothing, and the Shell does not see it yet, until
// showPreparedRunningContent. A floating widget, like createRunningContent's.
GtkWidget* prepareRunningContent(const std::shared_ptr<Shell>& shell, const std::string& url, BlockedViewActions actions);
// Makes content from prepareRunningContent the Shell's page and starts loading it.
void showPreparedRunningContent(const std::shared_ptr<Shell>& shell, GtkWidget* content);

// Gives the keyboard to what the running content shows: the page, or the page-failing screen.
void focusRunningContent(GtkWidget* content);

// The relay page's web view for `url`, its Coordinator reporting to `shell`, and the Shell's
// page view set to its host.
GtkWidget* createRelayWebView(const std::shared_ptr<Shell>& shell, const std::string& url, const WebViewHostOptions& options);

} // namespace quillmar
