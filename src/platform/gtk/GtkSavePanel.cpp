/*
 * Asks the user where to save and hands the chosen path to the awaiting coroutine. choose() picks
 * a parent window, shows a native chooser and suspends on a Completion that the dialog's response
 * handler fulfils. An empty answer covers each outcome without a local path, whether the user
 * cancelled or picked a location that has none.
 */
#include "platform/gtk/GtkSavePanel.h"

#include "platform/async/Completion.h"

#include <memory>

namespace quillmar {

namespace {

using Answer = std::optional<std::filesystem::path>;

// The pointer is borrowed, and null when no window of the application is active; choose() then
// shows the dialog without a parent.
GtkWindow* activeWindow()
{
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint index = 0; index < g_list_model_get_n_items(toplevels); ++index) {
        auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, index));
        g_object_unref(window); // the list keeps it
        if (gtk_window_is_active(window))
            return window;
    }
    return nullptr;
}

} // namespace

GtkSavePanel::GtkSavePanel(GtkWidget* anchor)
    : m_anchor(anchor)
{
}

GtkSavePanel::~GtkSavePanel() = default;

GtkWindow* GtkSavePanel::parentWindow() const
{
    if (m_anchor) {
        if (GtkRoot* root = gtk_widget_get_root(m_anchor.get()); root && GTK_IS_WINDOW(root))
            return GTK_WINDOW(root);
    }
    return activeWindow();
}

Task<Answer> GtkSavePanel::choose(SavePanelOptions options)
{
    GtkFileChooserNative* native = gtk_file_chooser_native_new("Save", parentWindow(),
        GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    // Without a parent this is modal to the whole application.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_current_name(chooser, options.fileName.c_str());
    gtk_file_chooser_set_create_folders(chooser, options.canCreateFolders);

    auto* completion = new Completion<Answer>();
    // The response handler deletes the heap object once it has completed it, so the coroutine
    // awaits a copy that lives in its own frame.
    Completion<Answer> awaited = *completion;
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
        std::unique_ptr<Completion<Answer>> completion(static_cast<Completion<Answer>*>(data));
        Answer answer;
        if (response == GTK_RESPONSE_ACCEPT) {
            if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
                // Only a local file can be written by the engine.
                if (char* path = g_file_get_path(file)) {
                    answer = std::filesystem::path(path);
                    g_free(path);
                }
                g_object_unref(file);
            }
        }
        completion->complete(std::move(answer));
        // Drops the reference that gtk_file_chooser_native_new() returned; nothing else here
        // releases the dialog.
        g_object_unref(dialog);
    }), completion);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));

    co_return co_await awaited;
}

} // namespace quillmar
