#include "app/workarounds/Gtk48MenuBarHoverGuard.h"

#include "app/workarounds/Gtk48MenuBarParts.h"

namespace quillmar {

namespace {

constexpr const char* watchedKey = "quillmar-hover-guard-watched";

} // namespace

Gtk48MenuBarHoverGuard::Gtk48MenuBarHoverGuard(GtkWindow* window, GtkWidget* menuBar)
    : m_window(window)
    , m_menuBar(menuBar)
{
    // Capture phase on the window: every key press, in the page or in an open menu, is seen
    // before anything handles it.
    m_keys = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(m_keys, GTK_PHASE_CAPTURE);
    gtk_event_controller_set_name(m_keys, "quillmar-menubar-hover-guard");
    g_signal_connect(m_keys, "key-pressed", G_CALLBACK(keyPressed), this);
    gtk_widget_add_controller(GTK_WIDGET(window), m_keys);

    // On the bar itself: it sees the pointer over its titles too, and over the bar when the
    // titles are out of picking.
    m_motion = gtk_event_controller_motion_new();
    g_signal_connect(m_motion, "motion", G_CALLBACK(pointerMoved), this);
    gtk_widget_add_controller(menuBar, m_motion);
}

Gtk48MenuBarHoverGuard::~Gtk48MenuBarHoverGuard()
{
    if (m_check)
        g_source_remove(m_check);
    forEachBarMenu(m_menuBar, [this](GtkPopover* menu) { g_signal_handlers_disconnect_by_data(menu, this); });
    setTitlesPickable(true);
    gtk_widget_remove_controller(m_menuBar, m_motion);
    if (m_window)
        gtk_widget_remove_controller(GTK_WIDGET(m_window.get()), m_keys);
}

gboolean Gtk48MenuBarHoverGuard::keyPressed(GtkEventControllerKey*, guint, guint, GdkModifierType, gpointer self)
{
    auto* guard = static_cast<Gtk48MenuBarHoverGuard*>(self);
    // Menus made since the last key (the bar makes them anew with its model) are watched too.
    forEachBarMenu(guard->m_menuBar, [guard](GtkPopover* menu) {
        if (g_object_get_data(G_OBJECT(menu), watchedKey))
            return;
        g_object_set_data(G_OBJECT(menu), watchedKey, GINT_TO_POINTER(1));
        g_signal_connect(menu, "closed", G_CALLBACK(menuClosed), guard);
    });
    guard->setTitlesPickable(false);
    guard->checkSoon();
    return FALSE;
}

void Gtk48MenuBarHoverGuard::menuClosed(GtkPopover*, gpointer self)
{
    static_cast<Gtk48MenuBarHoverGuard*>(self)->checkSoon();
}

void Gtk48MenuBarHoverGuard::pointerMoved(GtkEventControllerMotion*, double x, double y, gpointer self)
{
    auto* guard = static_cast<Gtk48MenuBarHoverGuard*>(self);
    bool moved = x != guard->m_lastX || y != guard->m_lastY;
    guard->m_lastX = x;
    guard->m_lastY = y;
    if (moved)
        guard->setTitlesPickable(true);
}

void Gtk48MenuBarHoverGuard::checkSoon()
{
    if (m_check)
        return;
    // Switching menus closes one and opens the next at once: look when both are done.
    m_check = g_idle_add([](gpointer self) -> gboolean {
        auto* guard = static_cast<Gtk48MenuBarHoverGuard*>(self);
        guard->m_check = 0;
        if (!guard->anyMenuOpen())
            guard->setTitlesPickable(true);
        return G_SOURCE_REMOVE;
    }, this);
}

bool Gtk48MenuBarHoverGuard::anyMenuOpen() const
{
    bool open = false;
    forEachBarMenu(m_menuBar, [&open](GtkPopover* menu) { open = open || gtk_widget_get_visible(GTK_WIDGET(menu)); });
    return open;
}

void Gtk48MenuBarHoverGuard::setTitlesPickable(bool pickable)
{
    if (m_titlesPickable == pickable)
        return;
    m_titlesPickable = pickable;
    for (GtkWidget* title = gtk_widget_get_first_child(m_menuBar); title; title = gtk_widget_get_next_sibling(title))
        gtk_widget_set_can_target(title, pickable);
}

} // namespace quillmar
