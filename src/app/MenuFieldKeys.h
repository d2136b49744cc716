#pragma once

// Keeps the keyboard with a text field shown in a popover menu (the Help menu's search) while
// rows come and go under the pointer.
//
// GTK gives a menu row the keyboard focus whenever the pointer enters it, also when the row
// comes under a pointer at rest (results appearing below the field as the user types), and again
// at each motion GTK repeats at the resting pointer's place after the rows change. The typing
// would go to that row (a space would even choose it), Return would choose it instead of the
// first result, and the arrow keys would start from it. So, in the menu that shows the field:
// - the focus goes back to where the user's keys or pointer left it (the field, or a row they
//   moved to) when a row takes it while the pointer rests;
// - motion repeated at the resting pointer's place stops at the menu; a real move goes on;
// - text keys typed on a row go on in the field (type to search), Space excepted: it chooses
//   the row, as in any menu.

#include "platform/async/GObjectPtr.h"

#include <optional>
#include <utility>

#include <gtk/gtk.h>

namespace quillmar {

class MenuFieldKeys {
public:
    // `field` is a GtkEditable; it must outlive this. Watches whichever popover menu shows it.
    explicit MenuFieldKeys(GtkWidget* field);
    ~MenuFieldKeys();
    MenuFieldKeys(const MenuFieldKeys&) = delete;
    MenuFieldKeys& operator=(const MenuFieldKeys&) = delete;

private:
    void watch(GtkWidget* menu);
    void unwatch();
    void focusChanged();
    // The focus when it is in the menu (else null), and whether it is in the field.
    GtkWidget* focusInMenu(bool& inField) const;
    // The field's text widget, which takes the keys.
    GtkWidget* textWidget() const;
    void focusField();
    bool onKey(GtkEventController* keys, guint keyval, GdkModifierType state);
    bool pointerMoved();
    std::optional<std::pair<double, double>> pointerOnWindow() const;

    GtkWidget* m_field;
    // The menu that shows the field, the controllers put on it, and the window whose focus is
    // watched; all weak.
    GObjectWeakPtr<GtkWidget> m_menu;
    GtkEventController* m_keys = nullptr;
    GtkEventController* m_pointer = nullptr;
    GObjectWeakPtr<GtkWidget> m_window;
    // Where the user's keys or pointer last put the focus in the menu.
    GObjectWeakPtr<GtkWidget> m_userFocus;
    // While a key is being handled: the focus moves it makes are the user's.
    guint m_keyHandled = 0;
    // Where the pointer was on the window when the menu opened or the pointer last moved.
    std::optional<std::pair<double, double>> m_pointerAt;
};

} // namespace quillmar
