#include "app/workarounds/Gtk48MenuBarFocusReturn.h"

#include "app/workarounds/Gtk48MenuBarParts.h"

namespace quillmar {

Gtk48MenuBarFocusReturn::Gtk48MenuBarFocusReturn(GtkWindow* window, GtkWidget* menuBar)
    : m_window(window)
    , m_menuBar(menuBar)
{
    g_signal_connect(window, "notify::focus-widget", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
        static_cast<Gtk48MenuBarFocusReturn*>(self)->focusChanged();
    }), this);
    m_returnTo.reset(gtk_root_get_focus(GTK_ROOT(window)));
}

Gtk48MenuBarFocusReturn::~Gtk48MenuBarFocusReturn()
{
    if (m_giveBack)
        g_source_remove(m_giveBack);
    if (m_window)
        g_signal_handlers_disconnect_by_data(m_window.get(), this);
}

void Gtk48MenuBarFocusReturn::focusChanged()
{
    GtkWidget* focus = m_window ? gtk_root_get_focus(GTK_ROOT(m_window.get())) : nullptr;
    if (!focus)
        return;
    if (focus != m_menuBar && !gtk_widget_is_ancestor(focus, m_menuBar)) {
        m_returnTo.reset(focus);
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
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(m_window.get()));
    bool onTitle = focus && gtk_widget_is_ancestor(focus, m_menuBar) && !gtk_widget_get_ancestor(focus, GTK_TYPE_POPOVER);
    GtkWidget* returnTo = m_returnTo.get();
    if (!onTitle || !returnTo || !gtk_widget_get_mapped(returnTo) || gtk_widget_get_root(returnTo) != GTK_ROOT(m_window.get()))
        return;
    gtk_widget_grab_focus(returnTo);
}

bool Gtk48MenuBarFocusReturn::anyMenuOpen() const
{
    bool open = false;
    forEachBarMenu(m_menuBar, [&open](GtkPopover* menu) { open = open || gtk_widget_get_mapped(GTK_WIDGET(menu)); });
    return open;
}

} // namespace quillmar
