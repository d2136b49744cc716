#pragma once

// The inside of GTK 4.8's GtkPopoverMenuBar as the workarounds beside this file find it: the
// bar's children are its titles, and each title holds its menu, a GtkPopover, as a child. Not
// GTK's API: if an upgrade changes it, the walk finds no menus and the workarounds' display
// tests fail.

#include <gtk/gtk.h>

namespace quillmar {

template <typename Visit>
void forEachBarMenu(GtkWidget* menuBar, Visit visit)
{
    for (GtkWidget* title = gtk_widget_get_first_child(menuBar); title; title = gtk_widget_get_next_sibling(title)) {
        for (GtkWidget* child = gtk_widget_get_first_child(title); child; child = gtk_widget_get_next_sibling(child)) {
            if (GTK_IS_POPOVER(child))
                visit(GTK_POPOVER(child));
        }
    }
}

} // namespace quillmar
