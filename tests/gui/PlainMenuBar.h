#pragma once

// A window with a plain GtkPopoverMenuBar over a text field, as the GTK workarounds' tests use it
// to show GTK's own behaviour with and without them. Every row runs one action, "test.run", whose
// activations are counted.

#include "GuiTestSupport.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace quillmar::testing {

class PlainMenuBar {
public:
    // One menu per title, each with `sections` sections of `rows` rows.
    PlainMenuBar(const char* windowTitle, const std::vector<const char*>& titles, int sections, int rows)
        : m_bar(g_menu_new())
        , m_actions(g_simple_action_group_new())
        , m_run(g_simple_action_new("run", nullptr))
    {
        for (const char* title : titles) {
            GMenu* menu = g_menu_new();
            for (int s = 0; s < sections; ++s) {
                GMenu* section = g_menu_new();
                for (int i = 0; i < rows; ++i)
                    g_menu_append(section, (std::string(title) + " row " + std::to_string(s) + "." + std::to_string(i)).c_str(), "test.run");
                g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
                g_object_unref(section);
            }
            g_menu_append_submenu(m_bar, title, G_MENU_MODEL(menu));
            g_object_unref(menu);
        }
        g_signal_connect(m_run, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer count) { ++*static_cast<int*>(count); }), &runs);
        g_action_map_add_action(G_ACTION_MAP(m_actions), G_ACTION(m_run));

        window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_title(window, windowTitle);
        gtk_window_set_default_size(window, 600, 400);
        menuBar = gtk_popover_menu_bar_new_from_model(G_MENU_MODEL(m_bar));
        gtk_widget_insert_action_group(menuBar, "test", G_ACTION_GROUP(m_actions));
        field = gtk_entry_new();
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_append(GTK_BOX(box), menuBar);
        gtk_box_append(GTK_BOX(box), field);
        gtk_window_set_child(window, box);
    }
    ~PlainMenuBar()
    {
        gtk_window_destroy(window);
        runFor(std::chrono::milliseconds(100));
        g_object_unref(m_run);
        g_object_unref(m_actions);
        g_object_unref(m_bar);
    }
    PlainMenuBar(const PlainMenuBar&) = delete;
    PlainMenuBar& operator=(const PlainMenuBar&) = delete;

    GtkWindow* window;
    GtkWidget* menuBar;
    GtkWidget* field;
    // How often a row has run.
    int runs = 0;

private:
    GMenu* m_bar;
    GSimpleActionGroup* m_actions;
    GSimpleAction* m_run;
};

} // namespace quillmar::testing
