#pragma once

// Works around GTK 4.8 (Debian 12): while a menu of a GtkPopoverMenuBar is opened or changed
// from the keyboard (F10, Left, Right) with the mouse pointer resting on another title of the bar,
// each grab change makes GTK see the pointer enter that title, and the bar switches back and
// forth between the two menus; the one the keys opened stays mapped without a size, drawn as
// nothing. A plain GtkPopoverMenuBar does the same.
//
// The guard takes the bar's titles out of pointer picking while a menu is open after a key press,
// until the pointer really moves or every menu is closed: a resting pointer cannot take the bar
// from the keyboard, a moving one gets the titles back before it reaches them, and a click
// after the menus closed finds its title. tests/gui/Gtk48MenuBarHoverGuardTest.cpp shows the fault
// on a bar without the guard; when it no longer shows, the guard can go.

#include "platform/async/GObjectPtr.h"

#include <gtk/gtk.h>

namespace quillmar {

class Gtk48MenuBarHoverGuard {
public:
    // Guards `menuBar` (which must outlive the guard), whose key presses reach `window`.
    Gtk48MenuBarHoverGuard(GtkWindow* window, GtkWidget* menuBar);
    ~Gtk48MenuBarHoverGuard();

    Gtk48MenuBarHoverGuard(const Gtk48MenuBarHoverGuard&) = delete;
    Gtk48MenuBarHoverGuard& operator=(const Gtk48MenuBarHoverGuard&) = delete;

private:
    static gboolean keyPressed(GtkEventControllerKey*, guint, guint, GdkModifierType, gpointer self);
    static void pointerMoved(GtkEventControllerMotion*, double x, double y, gpointer self);
    static void menuClosed(GtkPopover*, gpointer self);
    // Looks again once the key or the closing has had its effect.
    void checkSoon();
    bool anyMenuOpen() const;
    void setTitlesPickable(bool pickable);

    // The window may go first: then there is nothing to take off it.
    GObjectWeakPtr<GtkWindow> m_window;
    GtkWidget* m_menuBar;
    GtkEventController* m_keys = nullptr;
    GtkEventController* m_motion = nullptr;
    guint m_check = 0;
    bool m_titlesPickable = true;
    // Where the pointer was last seen over the bar: a grab change reports it there again.
    double m_lastX = -1;
    double m_lastY = -1;
};

} // namespace quillmar
