#pragma once

// The WebKitGTK side of the page's dialogs: WebKitWebView's script-dialog and run-file-chooser
// requests go to the Coordinator's ScriptDialogs, and its answers go back to the engine, each
// request answered exactly once. WebKit does not say whether a file input takes folders; a
// watcher in a script world of its own notes that when the input is clicked.

#include <webkit/webkit.h>

namespace quillmar {

class WebViewDialogs {
public:
    // Adds the watcher to the view's content manager and takes over the view's dialogs.
    // Requests go to the Coordinator of the view's WebViewHost.
    static void install(WebKitWebView* view, WebKitUserContentManager* contentManager);

private:
    static gboolean scriptDialog(WebKitWebView*, WebKitScriptDialog*, gpointer);
    static gboolean runFileChooser(WebKitWebView*, WebKitFileChooserRequest*, gpointer);
    static void fileInputNote(WebKitUserContentManager*, JSCValue*, gpointer view);
};

} // namespace quillmar
