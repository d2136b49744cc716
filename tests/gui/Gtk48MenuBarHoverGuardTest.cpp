// A plain GtkPopoverMenuBar, with and without Gtk48MenuBarHoverGuard: the pointer rests on one title
// (clicked, then the menu closed with Escape) while the keys open the menu two titles on. Without
// the guard GTK 4.8 leaves that menu undrawn; with it the menu is drawn complete. When the bar
// without the guard draws it too, GTK has mended the fault and the guard can go.

#include "DrawnMenus.h"
#include "KeyPresses.h"

#include "app/workarounds/Gtk48MenuBarHoverGuard.h"

#include <gtest/gtest.h>

#include <memory>

using namespace quillmar;
using namespace quillmar::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* hoverGuardWindow = "Hover Guard Test";

TEST(Gtk48MenuBarHoverGuard, KeepsAMenuOpenedByKeysDrawnWhileThePointerRestsOnAnotherTitle)
{
    for (bool guarded : { false, true }) {
        SCOPED_TRACE(guarded ? "with the guard" : "without the guard");
        GMenu* bar = g_menu_new();
        for (const char* title : { "Alpha", "Beta", "Gamma", "Delta" }) {
            GMenu* menu = g_menu_new();
            for (int s = 0; s < 2; ++s) {
                GMenu* section = g_menu_new();
                for (int i = 0; i < 3; ++i)
                    g_menu_append(section, (std::string(title) + " row " + std::to_string(s) + "." + std::to_string(i)).c_str(), "test.run");
                g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
                g_object_unref(section);
            }
            g_menu_append_submenu(bar, title, G_MENU_MODEL(menu));
            g_object_unref(menu);
        }
        GSimpleActionGroup* actions = g_simple_action_group_new();
        GSimpleAction* run = g_simple_action_new("run", nullptr);
        g_action_map_add_action(G_ACTION_MAP(actions), G_ACTION(run));

        GtkWindow* window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_title(window, hoverGuardWindow);
        gtk_window_set_default_size(window, 600, 400);
        GtkWidget* menuBar = gtk_popover_menu_bar_new_from_model(G_MENU_MODEL(bar));
        gtk_widget_insert_action_group(menuBar, "test", G_ACTION_GROUP(actions));
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_append(GTK_BOX(box), menuBar);
        gtk_box_append(GTK_BOX(box), gtk_entry_new());
        gtk_window_set_child(window, box);
        auto guard = guarded ? std::make_unique<Gtk48MenuBarHoverGuard>(window, menuBar) : nullptr;
        gtk_window_present(window);
        ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(menuBar); }, 10s));
        auto menus = barMenus(menuBar);
        ASSERT_EQ(menus.size(), 4u);

        GtkWidget* beta = gtk_widget_get_parent(GTK_WIDGET(menus[1]));
        ASSERT_TRUE(runUntil([&] { return gtk_widget_get_width(beta) > 0; }, 5s));
        ASSERT_TRUE(clickOn(hoverGuardWindow, beta));
        ASSERT_TRUE(runUntil([&] { return drawnProblem(menus[1]).empty(); }, 5s)) << drawnProblem(menus[1]);
        ASSERT_TRUE(pressKeys(hoverGuardWindow, "Escape"));
        ASSERT_TRUE(runUntil([&] { return !gtk_widget_get_mapped(GTK_WIDGET(menus[1])); }, 5s));
        for (const char* key : { "F10", "Right", "Right", "Down" })
            ASSERT_TRUE(pressKeys(hoverGuardWindow, key));
        bool drawn = runUntil([&] { return drawnProblem(menus[2]).empty(); }, 3s);
        if (guarded)
            EXPECT_TRUE(drawn) << drawnProblem(menus[2]);
        else
            EXPECT_FALSE(drawn) << "GTK draws the menu without the guard: Gtk48MenuBarHoverGuard is no longer needed";

        pressKeys(hoverGuardWindow, "Escape");
        if (guarded) {
            // Once the menus are closed, the title under the resting pointer takes a click.
            ASSERT_TRUE(runUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(menus[2])); }, 5s));
            ASSERT_TRUE(clickOn(hoverGuardWindow, beta));
            EXPECT_TRUE(runUntil([&] { return drawnProblem(menus[1]).empty(); }, 5s)) << drawnProblem(menus[1]);
            pressKeys(hoverGuardWindow, "Escape");
        }
        guard.reset();
        gtk_window_destroy(window);
        runFor(100ms);
        g_object_unref(run);
        g_object_unref(actions);
        g_object_unref(bar);
    }
}

} // namespace
