/*
 * Builds the screens shown in place of the page: one for a blocked phase, one for a page that
 * keeps failing. Both creators fill a button row, then hand it with their texts to a shared
 * layout, which also records the default button on the returned widget. That record is how the
 * button is found again later, once the view is mapped in a window and can give it Return and the
 * focus. Clicks run callbacks owned by their buttons, and those that act on the Shell do nothing
 * once it is gone.
 */
#include "app/BlockedView.h"

#include "app/AppIdentity.h"
#include "shell/BlockedTexts.h"
#include "shell/Shell.h"

namespace quillmar {

namespace {

constexpr int stackWidth = 560;
constexpr int padding = 40;
constexpr int itemSpacing = 14;
constexpr int buttonSpacing = 10;
constexpr int extraSpaceAboveButtons = 6;
constexpr int iconSize = 64;
constexpr const char* defaultButtonKey = "quillmar-default-button";

using Action = std::function<void()>;

// The click handler calls the action unchecked, and an empty std::function would throw into GTK's
// C code. Callbacks that may be empty therefore pass through orNothing first.
GtkWidget* makeButton(const char* label, Action action)
{
    GtkWidget* button = gtk_button_new_with_label(label);
    // The signal connection owns this copy: its destroy notify deletes it when the handler goes,
    // at the latest with the button.
    auto* heapAction = new Action(std::move(action));
    g_signal_connect_data(button, "clicked",
        G_CALLBACK(+[](GtkButton*, gpointer data) { (*static_cast<Action*>(data))(); }), heapAction,
        [](gpointer data, GClosure*) { delete static_cast<Action*>(data); }, GConnectFlags(0));
    return button;
}

GtkWidget* makeTextLabel(const std::string& text, const char* cssClass)
{
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    // Long paths and log lines have no spaces to break at: allow breaks inside words.
    gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_NONE);
    // The label fills the column, so xalign is what puts its text at the left edge; justify only
    // lines up wrapped lines with each other.
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_LEFT);
    // A wrapping label asks for the width of its whole text on one line unless told
    // otherwise; asking for little lets the column's fixed width decide where lines break.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
    gtk_widget_set_halign(label, GTK_ALIGN_FILL);
    gtk_widget_add_css_class(label, cssClass);
    return label;
}

// The layout every such screen shares: icon, title, detail, then `row` with its buttons.
GtkWidget* screenWithTexts(const std::string& title, const std::string& detailText, GtkWidget* row, GtkWidget* defaultButton)
{
    GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, itemSpacing);
    gtk_widget_add_css_class(stack, "quillmar-blocked");
    // The request leaves out the margins: with 40 on either side of 560, the screen needs 640
    // across. The height of -1 lets the texts decide.
    gtk_widget_set_size_request(stack, stackWidth, -1);
    gtk_widget_set_halign(stack, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(stack, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(stack, padding);
    gtk_widget_set_margin_bottom(stack, padding);
    gtk_widget_set_margin_start(stack, padding);
    gtk_widget_set_margin_end(stack, padding);

    GtkWidget* icon = gtk_image_new_from_icon_name(applicationId);
    gtk_image_set_pixel_size(GTK_IMAGE(icon), iconSize);
    gtk_widget_set_halign(icon, GTK_ALIGN_START);
    gtk_box_append(GTK_BOX(stack), icon);

    gtk_box_append(GTK_BOX(stack), makeTextLabel(title, "quillmar-blocked-title"));

    GtkWidget* detail = makeTextLabel(detailText, "quillmar-dimmed");
    // A selectable label lets the user copy paths and log lines out of the detail.
    gtk_label_set_selectable(GTK_LABEL(detail), TRUE);
    gtk_box_append(GTK_BOX(stack), detail);

    gtk_widget_add_css_class(defaultButton, "suggested-action");
    gtk_box_append(GTK_BOX(stack), row);
    // The pointer is stored without a reference, so the button must be inside `row`, which the
    // stack keeps alive.
    g_object_set_data(G_OBJECT(stack), defaultButtonKey, defaultButton);
    return stack;
}

GtkWidget* buttonRow()
{
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, buttonSpacing);
    gtk_widget_set_halign(row, GTK_ALIGN_START);
    gtk_widget_set_valign(row, GTK_ALIGN_CENTER);
    // This adds to the column's spacing: 14 + 6 = 20 pixels between detail and buttons.
    gtk_widget_set_margin_top(row, extraSpaceAboveButtons);
    return row;
}

Action orNothing(Action action)
{
    return [action = std::move(action)] {
        if (action)
            action();
    };
}

} // namespace

GtkWidget* createBlockedView(const std::shared_ptr<Shell>& shell, const Blocked& blocked,
    BlockedViewActions actions)
{
    GtkWidget* row = buttonRow();

    // The buttons hold the Shell weakly: a screen that outlives a phase change acts on nothing.
    std::weak_ptr<Shell> weakShell = shell;
    // Turns a Shell method without arguments into a click action; the locked pointer keeps the
    // Shell alive until the call returns.
    auto withShell = [weakShell](void (Shell::*operation)()) {
        return [weakShell, operation] {
            if (auto shell = weakShell.lock())
                (shell.get()->*operation)();
        };
    };

    GtkWidget* tryAgain = makeButton("Try Again", withShell(&Shell::start));
    gtk_box_append(GTK_BOX(row), tryAgain);
    if (blocked.canAttach)
        gtk_box_append(GTK_BOX(row), makeButton("Use That Relay Here", withShell(&Shell::attach)));
    gtk_box_append(GTK_BOX(row), makeButton("Relay Log", withShell(&Shell::openRelayLog)));
    gtk_box_append(GTK_BOX(row), makeButton("Quit", orNothing(std::move(actions.quit))));
    return screenWithTexts(blocked.title, blocked.detail, row, tryAgain);
}

GtkWidget* createPageFailingView(std::function<void()> reload, BlockedViewActions actions)
{
    Blocked texts = BlockedTexts::pageKeepsFailing();
    GtkWidget* row = buttonRow();
    GtkWidget* reloadButton = makeButton("Reload", orNothing(std::move(reload)));
    gtk_box_append(GTK_BOX(row), reloadButton);
    gtk_box_append(GTK_BOX(row), makeButton("Quit", orNothing(std::move(actions.quit))));
    return screenWithTexts(texts.title, texts.detail, row, reloadButton);
}

// Expects the view itself: a container around it, such as a scroller, lacks the key and yields
// null.
GtkWidget* blockedViewDefaultButton(GtkWidget* blockedView)
{
    return GTK_WIDGET(g_object_get_data(G_OBJECT(blockedView), defaultButtonKey));
}

void adoptDefaultButtonOnMap(GtkWidget* view)
{
    // A newly built view has no window yet, so this waits for the map signal, when its root can be
    // looked up.
    g_signal_connect(view, "map", G_CALLBACK(+[](GtkWidget* view, gpointer) {
        GtkWidget* button = blockedViewDefaultButton(view);
        if (GtkRoot* root = gtk_widget_get_root(view); button && root && GTK_IS_WINDOW(root)) {
            gtk_window_set_default_widget(GTK_WINDOW(root), button);
            gtk_widget_grab_focus(button);
        }
    }), nullptr);
}

} // namespace quillmar
