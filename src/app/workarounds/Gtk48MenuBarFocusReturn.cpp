#include "app/workarounds/Gtk48MenuBarFocusReturn.h"

namespace quillmar {

namespace {

void setWeak(GtkWidget*& slot, GtkWidget* widget)
{
    if (slot == widget)
        return;
    if (slot)
        g_object_remove_weak_pointer(G_OBJECT(slot), reinterpret_cast<gpointer*>(&slot));
    slot = widget;
    if (slot)
        g_object_add_weak_pointer(G_OBJECT(slot), reinterpret_cast<gpointer*>(&slot));
}

} // namespace

Gtk48MenuBarFocusReturn::Gtk48MenuBarFocusReturn(GtkWindow* window, GtkWidget* menuBar)
    : m_window(window)
    , m_menuBar(menuBar)
{
    // The window may go first: then there is nothing to watch or give back.
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&m_window));
    g_signal_connect(window, "notify::focus-widget", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
        static_cast<Gtk48MenuBarFocusReturn*>(self)->focusChanged();
    }), this);
    setWeak(m_returnTo, gtk_root_get_focus(GTK_ROOT(window)));
}

Gtk48MenuBarFocusReturn::~Gtk48MenuBarFocusReturn()
{
    if (m_giveBack)
        g_source_remove(m_giveBack);
    setWeak(m_returnTo, nullptr);
    if (m_window) {
        g_signal_handlers_disconnect_by_data(m_window, this);
        g_object_remove_weak_pointer(G_OBJECT(m_window), reinterpret_cast<gpointer*>(&m_window));
    }
}

void Gtk48MenuBarFocusReturn::focusChanged()
{
    GtkWidget* focus = m_window ? gtk_root_get_focus(GTK_ROOT(m_window)) : nullptr;
    if (!focus)
        return;
    if (focus != m_menuBar && !gtk_widget_is_ancestor(focus, m_menuBar)) {
        setWeak(m_returnTo, focus);
        return;
    }
    // On a title (the menus are popovers inside the titles): a menu has closed, the keys are
    // moving to the next one, or the pointer came to rest on it. Looked at once the key or the
    // closing has had its effect, and before the next key comes in.
    if (!gtk_widget_get_ancestor(focus, GTK_TYPE_POPOVER) && !m_giveBack) {
        m_giveBack = g_idle_add_full(G_PRIORITY_HIGH, [](gpointer self) -> gboolean {
            auto* focusReturn = static_cast<Gtk48MenuBarFocusReturn*>(self);
            focusReturn->m_giveBack = 0;
            focusReturn->giveBack();
            return G_SOURCE_REMOVE;
        }, this, nullptr);
    }
}

void Gtk48MenuBarFocusReturn::giveBack()
{
    if (!m_window || anyMenuOpen())
        return;
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(m_window));
    bool onTitle = focus && gtk_widget_is_ancestor(focus, m_menuBar) && !gtk_widget_get_ancestor(focus, GTK_TYPE_POPOVER);
    if (!onTitle || !m_returnTo || !gtk_widget_get_mapped(m_returnTo) || gtk_widget_get_root(m_returnTo) != GTK_ROOT(m_window))
        return;
    gtk_widget_grab_focus(m_returnTo);
}

bool Gtk48MenuBarFocusReturn::anyMenuOpen() const
{
    for (GtkWidget* title = gtk_widget_get_first_child(m_menuBar); title; title = gtk_widget_get_next_sibling(title)) {
        for (GtkWidget* child = gtk_widget_get_first_child(title); child; child = gtk_widget_get_next_sibling(child)) {
            if (GTK_IS_POPOVER(child) && gtk_widget_get_mapped(child))
                return true;
        }
    }
    return false;
}

} // namespace quillmar
