#include "app/MenuFieldKeys.h"

namespace quillmar {

namespace {

// Keys that write into or delete from the field's text.
bool isTextKey(guint keyval, GdkModifierType state)
{
    if (state & (GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SUPER_MASK | GDK_META_MASK))
        return false;
    if (keyval == GDK_KEY_BackSpace || keyval == GDK_KEY_Delete || keyval == GDK_KEY_KP_Delete)
        return true;
    gunichar c = gdk_keyval_to_unicode(keyval);
    return c != 0 && g_unichar_isprint(c);
}

} // namespace

MenuFieldKeys::MenuFieldKeys(GtkWidget* field)
    : m_field(field)
{
    g_signal_connect(field, "map", G_CALLBACK(+[](GtkWidget* field, gpointer data) {
        static_cast<MenuFieldKeys*>(data)->watch(gtk_widget_get_ancestor(field, GTK_TYPE_POPOVER_MENU));
    }), this);
}

MenuFieldKeys::~MenuFieldKeys()
{
    g_signal_handlers_disconnect_by_data(m_field, this);
    unwatch();
}

void MenuFieldKeys::watch(GtkWidget* menu)
{
    // The menu opens with the focus in the field.
    m_userFocus.reset(m_field);
    m_pointerAt = pointerOnWindow();
    if (menu == m_menu.get())
        return;
    unwatch();
    if (!menu)
        return;
    m_menu.reset(menu);

    // Capture phase: the menu sees each key before the focused row does.
    m_keys = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(m_keys, GTK_PHASE_CAPTURE);
    g_signal_connect(m_keys, "key-pressed", G_CALLBACK(+[](GtkEventControllerKey* keys, guint keyval, guint, GdkModifierType state, gpointer data) -> gboolean {
        return static_cast<MenuFieldKeys*>(data)->onKey(GTK_EVENT_CONTROLLER(keys), keyval, state);
    }), this);
    gtk_widget_add_controller(menu, m_keys);

    m_pointer = gtk_event_controller_legacy_new();
    gtk_event_controller_set_propagation_phase(m_pointer, GTK_PHASE_CAPTURE);
    g_signal_connect(m_pointer, "event", G_CALLBACK(+[](GtkEventControllerLegacy*, GdkEvent* event, gpointer data) -> gboolean {
        return gdk_event_get_event_type(event) == GDK_MOTION_NOTIFY && !static_cast<MenuFieldKeys*>(data)->pointerMoved();
    }), this);
    gtk_widget_add_controller(menu, m_pointer);

    // The menu's focus is its window's.
    m_window.reset(GTK_WIDGET(gtk_widget_get_root(m_field)));
    if (m_window) {
        g_signal_connect(m_window.get(), "notify::focus-widget", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
            static_cast<MenuFieldKeys*>(data)->focusChanged();
        }), this);
    }
}

void MenuFieldKeys::unwatch()
{
    if (m_menu) {
        gtk_widget_remove_controller(m_menu.get(), m_keys);
        gtk_widget_remove_controller(m_menu.get(), m_pointer);
    }
    if (m_window)
        g_signal_handlers_disconnect_by_data(m_window.get(), this);
    if (m_keyHandled)
        g_source_remove(m_keyHandled);
    m_keyHandled = 0;
    m_keys = nullptr;
    m_pointer = nullptr;
    m_menu.reset();
    m_window.reset();
    m_userFocus.reset();
}

GtkWidget* MenuFieldKeys::focusInMenu(bool& inField) const
{
    GtkWidget* focus = m_window ? gtk_root_get_focus(GTK_ROOT(m_window.get())) : nullptr;
    inField = focus && (focus == m_field || gtk_widget_is_ancestor(focus, m_field));
    return focus && m_menu && gtk_widget_is_ancestor(focus, m_menu.get()) ? focus : nullptr;
}

GtkWidget* MenuFieldKeys::textWidget() const
{
    GtkEditable* delegate = gtk_editable_get_delegate(GTK_EDITABLE(m_field));
    return delegate ? GTK_WIDGET(delegate) : m_field;
}

void MenuFieldKeys::focusField()
{
    // A plain grab would select the field's text, and the next key would replace it.
    GtkWidget* text = textWidget();
    if (GTK_IS_TEXT(text))
        gtk_text_grab_focus_without_selecting(GTK_TEXT(text));
    else
        gtk_widget_grab_focus(text);
}

void MenuFieldKeys::focusChanged()
{
    bool inField = false;
    GtkWidget* focus = focusInMenu(inField);
    if (!focus)
        return;
    // A key's focus move, or the pointer really moved onto the row (GTK moves the focus before
    // the motion itself comes through).
    if (inField || m_keyHandled || pointerOnWindow() != m_pointerAt) {
        m_userFocus.reset(inField ? m_field : focus);
        return;
    }
    // Taken by a row that came under the resting pointer: back to where the user left it.
    GtkWidget* userFocus = m_userFocus.get();
    if (userFocus && userFocus != m_field && gtk_widget_get_mapped(userFocus))
        gtk_widget_grab_focus(userFocus);
    else
        focusField();
}

std::optional<std::pair<double, double>> MenuFieldKeys::pointerOnWindow() const
{
    GtkRoot* root = gtk_widget_get_root(m_field);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(m_field));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    double x = 0, y = 0;
    if (!root || !pointer || !gdk_surface_get_device_position(gtk_native_get_surface(GTK_NATIVE(root)), pointer, &x, &y, nullptr))
        return std::nullopt;
    return std::make_pair(x, y);
}

bool MenuFieldKeys::pointerMoved()
{
    // The menu's own coordinates move as it grows; the pointer's place on the window does not.
    auto at = pointerOnWindow();
    bool moved = !at || !m_pointerAt || at != m_pointerAt;
    m_pointerAt = at;
    return moved;
}

bool MenuFieldKeys::onKey(GtkEventController* keys, guint keyval, GdkModifierType state)
{
    // The focus moves the key makes happen while it is handled; the idle comes after that, and
    // before the next frame's layout, which is when rows come under the pointer.
    if (!m_keyHandled) {
        m_keyHandled = g_idle_add_full(G_PRIORITY_HIGH, [](gpointer data) -> gboolean {
            static_cast<MenuFieldKeys*>(data)->m_keyHandled = 0;
            return G_SOURCE_REMOVE;
        }, this, nullptr);
    }

    bool inField = false;
    focusInMenu(inField);
    bool space = keyval == GDK_KEY_space || keyval == GDK_KEY_KP_Space;
    if (inField || space || !isTextKey(keyval, state))
        return false;
    // Typed on a row the user moved to: the search goes on in the field.
    focusField();
    return gtk_event_controller_key_forward(GTK_EVENT_CONTROLLER_KEY(keys), textWidget());
}

} // namespace quillmar
