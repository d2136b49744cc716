#include "platform/gtk/GtkOpenPanel.h"

#include "platform/async/Completion.h"

namespace quillmar {

namespace {

using Chosen = std::optional<std::vector<std::filesystem::path>>;

GtkFileChooserNative* shownChooser = nullptr;

struct ChooserContext {
    Completion<Chosen> completion;
    Dismissal dismissal;
};

Chosen chosenItems(GtkFileChooser* chooser)
{
    std::vector<std::filesystem::path> items;
    GListModel* files = gtk_file_chooser_get_files(chooser);
    for (guint index = 0; files && index < g_list_model_get_n_items(files); ++index) {
        auto* file = static_cast<GFile*>(g_list_model_get_item(files, index));
        // Only local items can be handed on; the portal gives local paths for everything.
        if (char* path = g_file_get_path(file)) {
            items.emplace_back(path);
            g_free(path);
        }
        g_object_unref(file);
    }
    if (files)
        g_object_unref(files);
    return items;
}

void finish(GtkFileChooserNative* chooser, ChooserContext* context, Chosen chosen)
{
    context->completion.complete(std::move(chosen));
    context->dismissal.forget();
    if (shownChooser == chooser)
        shownChooser = nullptr;
    // The reference taken at creation; the context goes with the chooser.
    g_object_unref(chooser);
}

} // namespace

GtkOpenPanel::GtkOpenPanel(std::function<GtkWindow*()> mainWindow)
    : m_mainWindow(std::move(mainWindow))
{
}

GtkFileChooserNative* GtkOpenPanel::currentChooser() { return shownChooser; }

Task<std::optional<std::vector<std::filesystem::path>>> GtkOpenPanel::present(OpenPanelOptions options)
{
    if (options.dismissal.isDismissed())
        co_return std::nullopt;

    // The chooser always belongs to the main window (it stays above it); only an attached one
    // is modal to it.
    GtkWindow* parent = m_mainWindow ? m_mainWindow() : nullptr;
    // No title, start folder or filter: the chooser's own defaults.
    GtkFileChooserAction action = options.choosesDirectories ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(nullptr, parent, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), options.attachedToWindow);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.allowsMultipleSelection);

    auto* context = new ChooserContext { {}, options.dismissal };
    g_object_set_data_full(G_OBJECT(chooser), "quillmar-open-panel", context,
        [](gpointer data) { delete static_cast<ChooserContext*>(data); });
    auto completion = context->completion;

    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
        auto* chooser = GTK_FILE_CHOOSER_NATIVE(dialog);
        auto* context = static_cast<ChooserContext*>(data);
        Chosen chosen;
        if (response == GTK_RESPONSE_ACCEPT)
            chosen = chosenItems(GTK_FILE_CHOOSER(chooser));
        finish(chooser, context, std::move(chosen));
    }), context);

    shownChooser = chooser;
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    // Taken back unanswered: the chooser closes and nothing is chosen. Hiding emits no response.
    options.dismissal.onDismiss([chooser, context] {
        gtk_native_dialog_hide(GTK_NATIVE_DIALOG(chooser));
        finish(chooser, context, std::nullopt);
    });

    co_return co_await completion;
}

} // namespace quillmar
