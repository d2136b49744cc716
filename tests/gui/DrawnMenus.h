#pragma once

// What an open menu of a GtkPopoverMenuBar really shows, compared with its model: every row of
// the menu's first page mapped, inside the popover and stacked within its height, and one drawn
// separator line between each two of its sections. A menu drawn as an empty sliver, rows without
// room or sections without lines all fail here while the model still looks right.

#include "GuiTestSupport.h"

#include "app/workarounds/Gtk48MenuBarParts.h"

#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace quillmar::testing {

// The top-level menus of a menu bar widget, in bar order: each a popover beside its title's
// label (a submenu is a popover inside its menu's).
inline std::vector<GtkPopover*> barMenus(GtkWidget* menuBar)
{
    std::vector<GtkPopover*> menus;
    forEachBarMenu(menuBar, [&menus](GtkPopover* menu) { menus.push_back(menu); });
    return menus;
}

inline std::string menuTitle(GtkPopover* menu)
{
    for (GtkWidget* child = gtk_widget_get_first_child(gtk_widget_get_parent(GTK_WIDGET(menu))); child; child = gtk_widget_get_next_sibling(child)) {
        if (GTK_IS_LABEL(child))
            return gtk_label_get_text(GTK_LABEL(child));
    }
    return {};
}

// What a menu's first page should show: its rows drawn as buttons (all but the custom widget
// rows) and the sections that hold any row, custom ones included.
struct MenuShape {
    int buttons = 0;
    int filledSections = 0;
};

inline MenuShape shapeOf(GMenuModel* model)
{
    MenuShape shape;
    for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
        if (GMenuModel* section = g_menu_model_get_item_link(model, i, G_MENU_LINK_SECTION)) {
            MenuShape inner = shapeOf(section);
            g_object_unref(section);
            shape.buttons += inner.buttons;
            shape.filledSections += inner.filledSections;
            continue;
        }
        char* custom = nullptr;
        if (g_menu_model_get_item_attribute(model, i, "custom", "s", &custom))
            g_free(custom);
        else
            ++shape.buttons;
        shape.filledSections = 1;
    }
    return shape;
}

inline MenuShape modelShape(GMenuModel* menu)
{
    MenuShape shape;
    for (int s = 0; s < g_menu_model_get_n_items(menu); ++s) {
        GMenuModel* section = g_menu_model_get_item_link(menu, s, G_MENU_LINK_SECTION);
        if (!section)
            return shapeOf(menu);
        MenuShape inner = shapeOf(section);
        g_object_unref(section);
        shape.buttons += inner.buttons;
        shape.filledSections += inner.filledSections > 0 ? 1 : 0;
    }
    return shape;
}

// Empty when the open `menu` shows all of its model as it should; else what is wrong.
inline std::string drawnProblem(GtkPopover* menu)
{
    GtkWidget* popover = GTK_WIDGET(menu);
    if (!gtk_widget_get_mapped(popover))
        return "the menu is not open";
    GMenuModel* model = gtk_popover_menu_get_menu_model(GTK_POPOVER_MENU(menu));
    if (!model)
        return "the menu has no model";
    MenuShape expected = modelShape(model);
    int width = gtk_widget_get_width(popover), height = gtk_widget_get_height(popover);

    auto inside = [&](GtkWidget* widget, double& drawnHeight) {
        graphene_rect_t bounds;
        if (!gtk_widget_compute_bounds(widget, popover, &bounds) || bounds.size.width < 1 || bounds.size.height < 1)
            return false;
        drawnHeight += bounds.size.height;
        return bounds.origin.x >= 0 && bounds.origin.y >= 0 && bounds.origin.x + bounds.size.width <= width + 0.5
            && bounds.origin.y + bounds.size.height <= height + 0.5;
    };

    double drawnHeight = 0;
    int rows = 0, separators = 0;
    std::string problem;
    // Rows of the pages not shown (submenus) are not mapped.
    for (GtkWidget* row : findAll(popover, g_type_from_name("GtkModelButton"))) {
        if (!gtk_widget_get_mapped(row))
            continue;
        ++rows;
        if (!inside(row, drawnHeight))
            problem += " a row lies outside the menu;";
    }
    for (GtkWidget* line : findAll(popover, GTK_TYPE_SEPARATOR)) {
        if (gtk_widget_get_mapped(line) && inside(line, drawnHeight))
            ++separators;
    }
    if (rows != expected.buttons)
        problem += " " + std::to_string(rows) + " of " + std::to_string(expected.buttons) + " rows drawn;";
    int expectedLines = expected.filledSections > 0 ? expected.filledSections - 1 : 0;
    if (separators != expectedLines)
        problem += " " + std::to_string(separators) + " separator lines, not " + std::to_string(expectedLines) + ";";
    if (drawnHeight > height + 0.5)
        problem += " rows " + std::to_string(int(drawnHeight)) + " px high in a menu of " + std::to_string(height) + " px;";
    if (!problem.empty())
        problem = menuTitle(menu) + " (" + std::to_string(width) + "×" + std::to_string(height) + "):" + problem;
    return problem;
}

} // namespace quillmar::testing
