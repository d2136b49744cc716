/*
 * Shows an alert as a GTK message dialog and suspends the calling coroutine until it is answered.
 * Signal handlers turn a button, a close or the dialog's destruction into an AlertAnswer and
 * complete the shared completion with it. What the handlers need sits in a DialogContext owned by
 * the dialog, because they may run while the coroutine is suspended. A dismissal is fed in as a
 * close response, so it takes the same path as Escape.
 */
#include "platform/gtk/GtkAlertPresenter.h"

#include "platform/async/Completion.h"

namespace quillmar {

namespace {

// The dialog presented last. A second alert overwrites it, which is why the handlers clear it only
// when it still names their own dialog.
GtkWidget* shownDialog = nullptr;

GtkMessageType messageType(Alert::Style style)
{
    switch (style) {
    case Alert::Style::Warning:
        return GTK_MESSAGE_WARNING;
    case Alert::Style::Critical:
        return GTK_MESSAGE_ERROR;
    case Alert::Style::Informational:
        break;
    }
    return GTK_MESSAGE_INFO;
}

// The entry of an alert with a text field: one line, 280 × 24.
constexpr int textFieldWidth = 280;
constexpr int textFieldHeight = 24;

// Lives as long as the dialog object, which deletes it through its object data; the handlers only
// borrow it.
struct DialogContext {
    Completion<AlertAnswer> completion;
    GtkWidget* entry = nullptr;
    std::optional<std::size_t> cancelButton;
    Dismissal dismissal;
};

} // namespace

GtkAlertPresenter::GtkAlertPresenter(std::function<GtkWindow*()> mainWindow)
    : m_mainWindow(std::move(mainWindow))
{
}

GtkWidget* GtkAlertPresenter::currentDialog() { return shownDialog; }

Task<AlertAnswer> GtkAlertPresenter::present(Alert alert)
{
    // Dismissed before it was shown: answered at once with the cancel button, else button 0, and
    // no dialog is made.
    if (alert.dismissal.isDismissed())
        co_return AlertAnswer { alert.cancelButton.value_or(0), {} };
    // Every alert belongs to the main window, so that no window manager can put it behind that
    // window; only a modal one also blocks it.
    GtkWindow* parent = m_mainWindow ? m_mainWindow() : nullptr;
    // The message goes through "%s", so a percent sign in it is shown as text and not read as a
    // format.
    GtkWidget* dialog = gtk_message_dialog_new(parent, alert.attachedToWindow ? GTK_DIALOG_MODAL : GtkDialogFlags(0),
        messageType(alert.style), GTK_BUTTONS_NONE, "%s", alert.message.c_str());
    if (!alert.informativeText.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informativeText.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "");

    if (alert.buttons.empty())
        alert.buttons.push_back("OK");
    // The response id is the button's index, so three buttons answer 0, 1 and 2. GTK's own
    // responses are negative, which lets the handler tell a button from a close.
    for (std::size_t index = 0; index < alert.buttons.size(); ++index)
        gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[index].c_str(), static_cast<int>(index));
    std::size_t defaultButton = alert.defaultButton.value_or(0);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<int>(defaultButton));

    auto* context = new DialogContext { {}, nullptr, alert.cancelButton, alert.dismissal };
    if (alert.textField) {
        GtkWidget* entry = gtk_entry_new();
        gtk_editable_set_text(GTK_EDITABLE(entry), alert.textField->c_str());
        // Enter in the field triggers the default button.
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        gtk_widget_set_size_request(entry, textFieldWidth, textFieldHeight);
        gtk_widget_set_halign(entry, GTK_ALIGN_CENTER);
        gtk_box_append(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry);
        context->entry = entry;
    }
    // Object data is freed when the dialog is finalized, after its "destroy" handlers have run, so
    // both handlers can still use the context.
    g_object_set_data_full(G_OBJECT(dialog), "quillmar-alert", context,
        [](gpointer data) { delete static_cast<DialogContext*>(data); });
    // The coroutine waits on its own copy, since the context may be deleted with the dialog before
    // the coroutine runs on.
    auto completion = context->completion;

    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
        auto* context = static_cast<DialogContext*>(data);
        AlertAnswer answer;
        if (response >= 0)
            answer.button = static_cast<std::size_t>(response);
        else // closed with Escape or by the window manager: the cancel button, else the first
            answer.button = context->cancelButton.value_or(0);
        // The text has to be read before the window is destroyed, because the entry goes with it.
        if (context->entry)
            answer.text = gtk_editable_get_text(GTK_EDITABLE(context->entry));
        context->completion.complete(std::move(answer));
        context->dismissal.forget();
        if (shownDialog == GTK_WIDGET(dialog))
            shownDialog = nullptr;
        // Comes last: destroying the window runs the "destroy" handler below, which uses the same
        // context.
        gtk_window_destroy(GTK_WINDOW(dialog));
    }), context);

    // Destroyed some other way (the application going down): answered as closed.
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* dialog, gpointer data) {
        auto* context = static_cast<DialogContext*>(data);
        // The text stays empty here even if the alert had a field; the entry isn't read during
        // teardown.
        context->completion.complete(AlertAnswer { context->cancelButton.value_or(0), {} });
        context->dismissal.forget();
        if (shownDialog == dialog)
            shownDialog = nullptr;
    }), context);

    shownDialog = dialog;
    gtk_window_present(GTK_WINDOW(dialog));
    if (context->entry) {
        // Typing replaces the given text at once.
        gtk_widget_grab_focus(context->entry);
        gtk_editable_select_region(GTK_EDITABLE(context->entry), 0, -1);
    } else if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), static_cast<int>(defaultButton))) {
        gtk_widget_grab_focus(button);
    }
    // Taken back unanswered: closes as Escape would. The response handler destroys the dialog.
    alert.dismissal.onDismiss([dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT); });

    co_return co_await completion;
}

} // namespace quillmar
