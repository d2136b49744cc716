#pragma once

// Works around GTK 4.8 (Debian 12): when a menu of a GtkPopoverMenuBar closes (Escape, a row
// chosen, a click elsewhere), the keyboard focus stays on the bar's title instead of going back
// to the widget that had it before the menu opened. A page's dialog that the chosen row opened
// then does not answer Escape, and typing goes nowhere until the user clicks.
//
// This remembers the last focus outside the bar and gives it back once a menu that had the
// focus has closed and no other is open. A title reached without a menu (Tab) keeps the focus.
// tests/gui/Gtk48MenuBarFocusReturnTest.cpp shows the fault on a bar without it; when it no
// longer shows, this can go.

#include <gtk/gtk.h>

namespace quillmar {

class Gtk48MenuBarFocusReturn {
public:
    // Watches `menuBar` (which must outlive this) in `window`.
    Gtk48MenuBarFocusReturn(GtkWindow* window, GtkWidget* menuBar);
    ~Gtk48MenuBarFocusReturn();

    Gtk48MenuBarFocusReturn(const Gtk48MenuBarFocusReturn&) = delete;
    Gtk48MenuBarFocusReturn& operator=(const Gtk48MenuBarFocusReturn&) = delete;

private:
    void focusChanged();
    void giveBack();
    bool anyMenuOpen() const;

    GtkWindow* m_window;
    GtkWidget* m_menuBar;
    // The last focus outside the bar (a weak pointer).
    GtkWidget* m_returnTo = nullptr;
    // A menu of the bar has had the focus since it left m_returnTo.
    bool m_menuHadFocus = false;
    guint m_giveBack = 0;
};

} // namespace quillmar
