#include "app/ContentView.h"

#include "app/RunningContent.h"
#include "platform/async/ChangeNotifier.h"
#include "relay/Relay.h"
#include "shell/Shell.h"

#include <variant>

#include <malloc.h>

namespace quillmar {

namespace {

struct ContentViewState {
    std::weak_ptr<Shell> shell;
    BlockedViewActions actions;
    ChangeNotifier::Subscription subscription;
    bool showsPage = false;
    // The running content made while the relay starts (a reference of ours), for its address.
    GtkWidget* preparedPage = nullptr;
    std::string preparedUrl;

    ~ContentViewState()
    {
        if (preparedPage)
            g_object_unref(preparedPage);
    }
};

// While the own relay starts, the page's content is made ahead: WebKit starts its processes
// meanwhile (WebViewHost::warmUp), so that the page loads as soon as the relay answers.
// Nothing happens when there is nothing to make it for (no relay of ours starting, or content
// made already).
void preparePage(ContentViewState& state)
{
    auto shell = state.shell.lock();
    if (!shell || state.preparedPage || !std::holds_alternative<Starting>(shell->phase()) || !shell->relay()
        || !shell->relay()->isRunning())
        return;
    state.preparedUrl = shell->relayURL();
    state.preparedPage = GTK_WIDGET(g_object_ref_sink(prepareRunningContent(shell, state.preparedUrl, state.actions)));
}

GWeakRef* weakWidget(GtkWidget* widget)
{
    auto* reference = g_new0(GWeakRef, 1);
    g_weak_ref_init(reference, widget);
    return reference;
}

void freeWeakWidget(gpointer reference)
{
    g_weak_ref_clear(static_cast<GWeakRef*>(reference));
    g_free(reference);
}

// Makes the page's content ahead once the starting screen has been drawn: made before, the
// web view's set-up would hold back the window's first frame. Either callback may never run
// (the screen goes before it is drawn); their data goes with them.
void preparePageAfterFirstFrame(GtkWidget* container, GtkWidget* startingScreen)
{
    gtk_widget_add_tick_callback(startingScreen, [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
        // The tick comes before the frame is drawn; the idle after it has been.
        if (auto* container = static_cast<GtkWidget*>(g_weak_ref_get(static_cast<GWeakRef*>(data)))) {
            g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer data) -> gboolean {
                if (auto* container = static_cast<GtkWidget*>(g_weak_ref_get(static_cast<GWeakRef*>(data)))) {
                    if (auto* state = static_cast<ContentViewState*>(g_object_get_data(G_OBJECT(container), "quillmar-content-state")))
                        preparePage(*state);
                    g_object_unref(container);
                }
                return G_SOURCE_REMOVE;
            }, weakWidget(container), freeWeakWidget);
            g_object_unref(container);
        }
        return G_SOURCE_REMOVE;
    }, weakWidget(container), freeWeakWidget);
}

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

    // Content made ahead serves only the running phase that follows at once, for its address.
    GtkWidget* prepared = std::exchange(state.preparedPage, nullptr);
    std::string preparedUrl = std::exchange(state.preparedUrl, {});

    GtkWidget* content = std::visit(
        [&](const auto& phase) -> GtkWidget* {
            using T = std::decay_t<decltype(phase)>;
            if constexpr (std::is_same_v<T, Starting>) {
                GtkWidget* screen = startingScreen();
                preparePageAfterFirstFrame(container, screen);
                return screen;
            } else if constexpr (std::is_same_v<T, Blocked>)
                return blockedScreen(shell, phase, state.actions);
            else {
                GtkWidget* running = nullptr;
                if (prepared && preparedUrl == phase.url) {
                    running = std::exchange(prepared, nullptr);
                    showPreparedRunningContent(shell, running);
                    // Our reference becomes the floating one that the box takes below.
                    g_object_force_floating(G_OBJECT(running));
                } else {
                    running = createRunningContent(shell, phase.url, state.actions);
                }
                gtk_widget_set_hexpand(running, TRUE);
                gtk_widget_set_vexpand(running, TRUE);
                return running;
            }
        },
        shell->phase());
    if (prepared)
        g_object_unref(prepared);
    gtk_box_append(GTK_BOX(container), content);
    if (std::holds_alternative<Running>(shell->phase())) {
        // The page has the keys from the start, as a browser's page has, unless something else
        // took them meanwhile (a menu opened from the keyboard).
        GtkRoot* root = gtk_widget_get_root(container);
        if (root && !gtk_root_get_focus(root))
            focusRunningContent(content);
        g_idle_add_full(G_PRIORITY_LOW, [](gpointer) -> gboolean { malloc_trim(0); return G_SOURCE_REMOVE; }, nullptr, nullptr);
    }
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
