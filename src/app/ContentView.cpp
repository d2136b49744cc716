#include "app/ContentView.h"

#include "app/RunningContent.h"
#include "platform/async/ChangeNotifier.h"
#include "shell/Shell.h"

#include <variant>

namespace quillmar {

namespace {

struct ContentViewState {
    std::weak_ptr<Shell> shell;
    BlockedViewActions actions;
    ChangeNotifier::Subscription subscription;
    bool showsPage = false;
};

GtkWidget* centred(GtkWidget* child)
{
    gtk_widget_set_halign(child, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(child, GTK_ALIGN_CENTER);
    gtk_widget_set_hexpand(child, TRUE);
    gtk_widget_set_vexpand(child, TRUE);
    return child;
}

GtkWidget* startingScreen()
{
    GtkWidget* label = gtk_label_new("Starting Quillmar…");
    gtk_widget_add_css_class(label, "quillmar-dimmed");
    return centred(label);
}

GtkWidget* blockedScreen(const std::shared_ptr<Shell>& shell, const Blocked& blocked, const BlockedViewActions& actions)
{
    GtkWidget* view = createBlockedView(shell, blocked, actions);
    // Try Again answers Return once the screen is in a window.
    adoptDefaultButtonOnMap(view);
    // A detail longer than the window is high scrolls rather than being cut off.
    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), view);
    gtk_widget_set_hexpand(scroller, TRUE);
    gtk_widget_set_vexpand(scroller, TRUE);
    return scroller;
}

void showPhase(GtkWidget* container, ContentViewState& state)
{
    auto shell = state.shell.lock();
    if (!shell)
        return;
    // A page already shown stays as it is, with its web view and origin, for as long as the
    // phase stays running: only leaving and re-entering that phase makes a new one.
    bool running = std::holds_alternative<Running>(shell->phase());
    if (running && state.showsPage)
        return;
    state.showsPage = running;
    while (GtkWidget* child = gtk_widget_get_first_child(container)) {
        // The old screen may be the one whose button is being handled right now (Try Again,
        // Use That Relay Here): keep it alive until that handling has finished.
        g_object_ref(child);
        gtk_box_remove(GTK_BOX(container), child);
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer widget) -> gboolean {
            g_object_unref(widget);
            return G_SOURCE_REMOVE;
        }, child, nullptr);
    }

    GtkWidget* content = std::visit(
        [&](const auto& phase) -> GtkWidget* {
            using T = std::decay_t<decltype(phase)>;
            if constexpr (std::is_same_v<T, Starting>)
                return startingScreen();
            else if constexpr (std::is_same_v<T, Blocked>)
                return blockedScreen(shell, phase, state.actions);
            else {
                GtkWidget* running = createRunningContent(shell, phase.url, state.actions);
                gtk_widget_set_hexpand(running, TRUE);
                gtk_widget_set_vexpand(running, TRUE);
                return running;
            }
        },
        shell->phase());
    gtk_box_append(GTK_BOX(container), content);
}

} // namespace

GtkWidget* createContentView(const std::shared_ptr<Shell>& shell, BlockedViewActions actions)
{
    GtkWidget* container = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(container, "quillmar-content");
    gtk_widget_set_hexpand(container, TRUE);
    gtk_widget_set_vexpand(container, TRUE);

    auto* state = new ContentViewState { shell, std::move(actions), {} };
    g_object_set_data_full(G_OBJECT(container), "quillmar-content-state", state,
        [](gpointer data) { delete static_cast<ContentViewState*>(data); });
    // The subscription lives in the state, so it ends with the widget.
    state->subscription = shell->phaseChanged().subscribe([container, state] { showPhase(container, *state); });
    showPhase(container, *state);
    return container;
}

} // namespace quillmar
