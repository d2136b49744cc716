#pragma once

// Works around GTK 4.8 (Debian 12): when a menu of a GtkPopoverMenuBar closes (Escape, a row
// chosen, a click elsewhere), the keyboard focus stays on the bar's title instead of going back
// to the widget that had it before the menu opened; and a pointer that comes to rest on a title
// takes the focus there too. A page's dialog that the chosen row opened then does not answer
// Escape, and typing goes nowhere until the user clicks.
//
// This remembers the last focus outside the bar and gives it back whenever a title has the
// focus with no menu open. (Tab does not lead to the titles; only F10, which opens a menu.)
// tests/gui/Gtk48MenuBarFocusReturnTest.cpp shows the fault on a bar without it; when it no
// longer shows, this can go.

#include "platform/async/GObjectPtr.h"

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

    // The window may go first: then there is nothing to watch or give back.
    GObjectWeakPtr<GtkWindow> m_window;
    GtkWidget* m_menuBar;
    // The last focus outside the bar.
    GObjectWeakPtr<GtkWidget> m_returnTo;
    guint m_giveBack = 0;
};

} // namespace quillmar
