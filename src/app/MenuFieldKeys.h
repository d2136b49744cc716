#pragma once

// Keeps the keyboard with a text field shown in a popover menu (the Help menu's search) while
// rows come and go under the pointer.
//
// GTK gives a menu row the keyboard focus whenever the pointer enters it, also when the row
// comes under a pointer at rest, and again at each motion GTK repeats at the resting pointer's
// place after the rows change or the focus moves. Results appearing under a pointer left below
// the field would take the rest of the typing (a space would even choose the row), and the row
// under the pointer would pull the focus back from the arrow keys. So, in the menu that shows
// the field:
// - text keys go to the field wherever the focus is (Space only while typing);
// - while typing is the user's last doing, a row with the focus only came under the pointer,
//   and every key goes on from the field: Return activates the field, Down reaches the first
//   row, Left and Right move the field's cursor;
// - a row the user moved to, with the pointer or the arrow keys, keeps its keys;
// - motion repeated at the resting pointer's place stops at the menu; a real move goes on.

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
    bool onKey(GtkEventController* keys, guint keyval, GdkModifierType state);
    bool pointerMoved();
    std::optional<std::pair<double, double>> pointerOnWindow() const;

    GtkWidget* m_field;
    // The menu that shows the field, and the controllers put on it; weak.
    GtkWidget* m_menu = nullptr;
    GtkEventController* m_keys = nullptr;
    GtkEventController* m_pointer = nullptr;
    // Whether typing is the user's last doing in the menu, rather than moving the pointer or
    // pressing an arrow key.
    bool m_typedLast = true;
    // Where the pointer was on the window when the menu opened or the pointer last moved.
    std::optional<std::pair<double, double>> m_pointerAt;
};

} // namespace quillmar
