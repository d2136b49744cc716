#include "app/MenuFieldKeys.h"

namespace quillmar {

namespace {

// The focus move of a key that leaves the field for the rows.
std::optional<GtkDirectionType> focusMove(guint keyval)
{
    switch (keyval) {
    case GDK_KEY_Up: case GDK_KEY_KP_Up:
        return GTK_DIR_UP;
    case GDK_KEY_Down: case GDK_KEY_KP_Down:
        return GTK_DIR_DOWN;
    case GDK_KEY_Tab: case GDK_KEY_KP_Tab:
        return GTK_DIR_TAB_FORWARD;
    case GDK_KEY_ISO_Left_Tab:
        return GTK_DIR_TAB_BACKWARD;
    default:
        return std::nullopt;
    }
}

// Keys that move the field's cursor (in a row, they move between the bar's menus).
bool isCursorKey(guint keyval)
{
    switch (keyval) {
    case GDK_KEY_Left: case GDK_KEY_KP_Left: case GDK_KEY_Right: case GDK_KEY_KP_Right:
    case GDK_KEY_Home: case GDK_KEY_KP_Home: case GDK_KEY_End: case GDK_KEY_KP_End:
        return true;
    default:
        return false;
    }
}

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

bool isEnterKey(guint keyval)
{
    return keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter || keyval == GDK_KEY_ISO_Enter;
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
    m_typedLast = true;
    m_pointerAt = pointerOnWindow();
    if (menu == m_menu)
        return;
    unwatch();
    if (!menu)
        return;
    m_menu = menu;
    g_object_add_weak_pointer(G_OBJECT(menu), reinterpret_cast<gpointer*>(&m_menu));

    // Capture phase: the menu sees each key before the focused row does.
    m_keys = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(m_keys, GTK_PHASE_CAPTURE);
    g_signal_connect(m_keys, "key-pressed", G_CALLBACK(+[](GtkEventControllerKey* keys, guint keyval, guint, GdkModifierType state, gpointer data) -> gboolean {
        return static_cast<MenuFieldKeys*>(data)->onKey(GTK_EVENT_CONTROLLER(keys), keyval, state);
    }), this);
    gtk_widget_add_controller(menu, m_keys);

    // GTK also sends motion at the resting pointer's place whenever the rows change or the focus
    // moves, and the row under it takes the focus back from the arrow keys. Such repeats stop
    // at the menu; a real move goes on to the rows.
    m_pointer = gtk_event_controller_legacy_new();
    gtk_event_controller_set_propagation_phase(m_pointer, GTK_PHASE_CAPTURE);
    g_signal_connect(m_pointer, "event", G_CALLBACK(+[](GtkEventControllerLegacy*, GdkEvent* event, gpointer data) -> gboolean {
        return gdk_event_get_event_type(event) == GDK_MOTION_NOTIFY && !static_cast<MenuFieldKeys*>(data)->pointerMoved();
    }), this);
    gtk_widget_add_controller(menu, m_pointer);
}

void MenuFieldKeys::unwatch()
{
    if (m_menu) {
        g_object_remove_weak_pointer(G_OBJECT(m_menu), reinterpret_cast<gpointer*>(&m_menu));
        gtk_widget_remove_controller(m_menu, m_keys);
        gtk_widget_remove_controller(m_menu, m_pointer);
    }
    m_menu = nullptr;
    m_keys = nullptr;
    m_pointer = nullptr;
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
    if (moved && m_pointerAt)
        m_typedLast = false;
    m_pointerAt = at;
    return moved;
}

bool MenuFieldKeys::onKey(GtkEventController* keys, guint keyval, GdkModifierType state)
{
    GtkRoot* root = gtk_widget_get_root(m_field);
    GtkWidget* focus = root ? gtk_root_get_focus(root) : nullptr;
    bool inField = focus && (focus == m_field || gtk_widget_is_ancestor(focus, m_field));
    bool typing = m_typedLast;
    // On a row the user moved to, Space chooses the row, as in any menu.
    bool space = keyval == GDK_KEY_space || keyval == GDK_KEY_KP_Space;
    bool typed = isTextKey(keyval, state) && (inField || typing || !space);
    std::optional<GtkDirectionType> move = focusMove(keyval);
    if (typed)
        m_typedLast = true;
    else if (move || keyval == GDK_KEY_Page_Up || keyval == GDK_KEY_Page_Down)
        m_typedLast = false;

    if (!m_menu || inField)
        return false;
    bool forField = typed || (typing && (isEnterKey(keyval) || isCursorKey(keyval)));
    if (!forField && !(typing && move))
        return false;

    // Back into the field where the typing left off (a plain grab would select its text, and
    // the next key would replace it); then the key goes on from there.
    GtkEditable* delegate = gtk_editable_get_delegate(GTK_EDITABLE(m_field));
    GtkWidget* text = delegate ? GTK_WIDGET(delegate) : m_field;
    if (GTK_IS_TEXT(text))
        gtk_text_grab_focus_without_selecting(GTK_TEXT(text));
    else
        gtk_widget_grab_focus(text);
    if (forField)
        return gtk_event_controller_key_forward(GTK_EVENT_CONTROLLER_KEY(keys), text);
    gtk_widget_child_focus(m_menu, *move);
    return true;
}

} // namespace quillmar
