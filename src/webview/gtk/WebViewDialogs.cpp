#include "webview/gtk/WebViewDialogs.h"

#include "platform/async/MainContext.h"
#include "webview/gtk/WebViewHost.h"
#include "webview/Coordinator.h"
#include "webview/PageScripts.h"
#include "webview/ScriptDialogs.h"

#include <string>
#include <vector>

namespace quillmar {

namespace {

// The file-input watcher (webview/scripts/file-input-watcher.js) runs in this world of its own
// in every frame and posts on this channel: the names the script uses.
constexpr const char* watcherWorld = "quillmar-file-inputs";
constexpr const char* watcherChannel = "quillmarFileInputs";
constexpr const char* noteKey = "quillmar-file-input-takes-folders";

ScriptDialogRequest::Kind kindOf(WebKitScriptDialogType type)
{
    switch (type) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        return ScriptDialogRequest::Kind::Confirm;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
        return ScriptDialogRequest::Kind::Prompt;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        return ScriptDialogRequest::Kind::BeforeUnloadConfirm;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
        break;
    }
    return ScriptDialogRequest::Kind::Alert;
}

bool inWindow(WebKitWebView* view)
{
    GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view));
    return root && GTK_IS_WINDOW(root);
}

// Gives the engine the answer and lets go of the dialog. WebKit's completion touches the view,
// so this must happen while the view exists, and never inside the script-dialog emission
// (WebKit releases its own reference right after it, through the dialog it is answering).
void answer(WebKitScriptDialog* dialog, const ScriptDialogAnswer& reply)
{
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, reply.confirmed);
        break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
        // Left unset, the page's prompt call yields null.
        if (reply.text)
            webkit_script_dialog_prompt_set_text(dialog, reply.text->c_str());
        break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
        break;
    }
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
}

void answer(WebKitFileChooserRequest* request, const FileInputAnswer& chosen)
{
    if (chosen) {
        // The engine lists a chosen folder in its sandboxed content process, which cannot see
        // the user's files and would hand the page the folder as one unreadable file. The
        // folder's files are listed here instead.
        std::vector<std::string> paths;
        for (const auto& item : ScriptDialogs::filesInFolders(*chosen))
            paths.push_back(item.string());
        std::vector<const char*> list;
        for (const auto& path : paths)
            list.push_back(path.c_str());
        list.push_back(nullptr);
        webkit_file_chooser_request_select_files(request, list.data());
    } else {
        webkit_file_chooser_request_cancel(request);
    }
    g_object_unref(request);
}

ScriptDialogs* dialogsOf(WebKitWebView* view)
{
    WebViewHost* host = WebViewHost::of(view);
    return host ? &host->coordinator().dialogs() : nullptr;
}

} // namespace

void WebViewDialogs::install(WebKitWebView* view, WebKitUserContentManager* contentManager)
{
    webkit_user_content_manager_register_script_message_handler(contentManager, watcherChannel, watcherWorld);
    const std::string watcherSource = PageScripts::fileInputWatcher();
    WebKitUserScript* watcher = webkit_user_script_new_for_world(watcherSource.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, watcherWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(contentManager, watcher);
    webkit_user_script_unref(watcher);
    std::string noteSignal = std::string("script-message-received::") + watcherChannel;
    g_signal_connect_object(contentManager, noteSignal.c_str(), G_CALLBACK(fileInputNote), view, G_CONNECT_DEFAULT);

    g_signal_connect(view, "script-dialog", G_CALLBACK(scriptDialog), nullptr);
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(runFileChooser), nullptr);
}

gboolean WebViewDialogs::scriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer)
{
    webkit_script_dialog_ref(dialog);
    ScriptDialogs* dialogs = dialogsOf(view);
    if (!dialogs) {
        // No host (the view is going): answered as closed, on the next turn, with the view kept
        // alive until then.
        g_object_ref(view);
        postToMainContext([view, dialog] {
            answer(dialog, ScriptDialogs::cancelAnswer(kindOf(webkit_script_dialog_get_dialog_type(dialog))));
            g_object_unref(view);
        });
        return TRUE;
    }

    WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    ScriptDialogRequest request;
    request.kind = kindOf(type);
    if (const char* message = webkit_script_dialog_get_message(dialog))
        request.message = message;
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        if (const char* defaultText = webkit_script_dialog_prompt_get_default_text(dialog))
            request.defaultText = defaultText;
    }
    dialogs->runScriptDialog(std::move(request), inWindow(view), [dialog](ScriptDialogAnswer reply) { answer(dialog, reply); });
    return TRUE;
}

gboolean WebViewDialogs::runFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer)
{
    // The note of the click that opened this chooser, if one came; it is used once.
    bool takesFolders = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), noteKey)) != 0;
    g_object_set_data(G_OBJECT(view), noteKey, nullptr);

    g_object_ref(request);
    ScriptDialogs* dialogs = dialogsOf(view);
    if (!dialogs) {
        answer(request, std::nullopt);
        return TRUE;
    }
    FileInputRequest input;
    input.allowsMultipleSelection = webkit_file_chooser_request_get_select_multiple(request);
    input.allowsDirectories = takesFolders;
    dialogs->runFileInput(input, inWindow(view), [request](FileInputAnswer chosen) { answer(request, chosen); });
    return TRUE;
}

void WebViewDialogs::fileInputNote(WebKitUserContentManager*, JSCValue* value, gpointer viewData)
{
    bool directories = false;
    if (value && jsc_value_is_object(value)) {
        JSCValue* field = jsc_value_object_get_property(value, "directories");
        directories = field && jsc_value_is_boolean(field) && jsc_value_to_boolean(field);
        if (field)
            g_object_unref(field);
    }
    g_object_set_data(G_OBJECT(viewData), noteKey, GINT_TO_POINTER(directories ? 1 : 0));
}

} // namespace quillmar
