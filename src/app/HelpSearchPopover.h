#pragma once

// The Help menu's search: a field under the menu bar's Help menu that lists, as the user
// types, the matching help topics and then the matching menu items. Arrows move, Return
// chooses, Escape closes. A topic asks the page to show it; a menu item runs as the menu would.

#include <memory>

#include <gtk/gtk.h>

namespace quillmar {

class HelpSearch;
class MenuBar;
class Shell;

class HelpSearchPopover {
public:
    // Opens the search on `host` (a widget of the window that keeps its children), pointing
    // at the window's Help menu when it shows one, with the keyboard focus in the field.
    // Menu items are looked for in `menuBar` (which may be empty). The popover is gone once
    // it closes. Returns it.
    static GtkWidget* open(GtkWidget* host, std::shared_ptr<Shell> shell, const HelpSearch& help, std::shared_ptr<MenuBar> menuBar);

    // The popover that is open on `host`, if any.
    static GtkWidget* current(GtkWidget* host);
};

} // namespace quillmar
