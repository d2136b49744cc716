// A plain GtkPopoverMenuBar over a text field, with and without Gtk48MenuBarFocusReturn: the
// field has the keys, a menu is opened with F10 and closed with Escape, or with Return on its
// first row, and the pointer comes to rest on a title. Without the focus return GTK 4.8 leaves
// the keys on the bar's title; with it they are back in the field. When the bar without it
// gives them back too, GTK has mended the fault and the focus return can go.

#include "KeyPresses.h"

#include "app/workarounds/Gtk48MenuBarFocusReturn.h"

#include <gtest/gtest.h>

#include <memory>

using namespace quillmar;
using namespace quillmar::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* focusReturnWindow = "Focus Return Test";

TEST(Gtk48MenuBarFocusReturn, GivesTheKeysBackWhenAMenuCloses)
{
    for (bool returning : { false, true }) {
        SCOPED_TRACE(returning ? "with the focus return" : "without it");
        GMenu* bar = g_menu_new();
        for (const char* title : { "Alpha", "Beta" }) {
            GMenu* menu = g_menu_new();
            for (int i = 0; i < 3; ++i)
                g_menu_append(menu, (std::string(title) + " row " + std::to_string(i)).c_str(), "test.run");
            g_menu_append_submenu(bar, title, G_MENU_MODEL(menu));
            g_object_unref(menu);
        }
        GSimpleActionGroup* actions = g_simple_action_group_new();
        GSimpleAction* run = g_simple_action_new("run", nullptr);
        int runs = 0;
        g_signal_connect(run, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer count) { ++*static_cast<int*>(count); }), &runs);
        g_action_map_add_action(G_ACTION_MAP(actions), G_ACTION(run));

        GtkWindow* window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_title(window, focusReturnWindow);
        gtk_window_set_default_size(window, 600, 400);
        GtkWidget* menuBar = gtk_popover_menu_bar_new_from_model(G_MENU_MODEL(bar));
        gtk_widget_insert_action_group(menuBar, "test", G_ACTION_GROUP(actions));
        GtkWidget* field = gtk_entry_new();
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_append(GTK_BOX(box), menuBar);
        gtk_box_append(GTK_BOX(box), field);
        gtk_window_set_child(window, box);
        auto focusReturn = returning ? std::make_unique<Gtk48MenuBarFocusReturn>(window, menuBar) : nullptr;
        gtk_window_present(window);
        ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(field); }, 10s));

        auto focus = [&] { return gtk_root_get_focus(GTK_ROOT(window)); };
        auto inField = [&] { return focus() && (focus() == field || gtk_widget_is_ancestor(focus(), field)); };
        for (const char* closing : { "Escape", "Return" }) {
            SCOPED_TRACE(closing);
            gtk_widget_grab_focus(field);
            ASSERT_TRUE(pressKeys(focusReturnWindow, "F10", [&] { return !inField(); }));
            ASSERT_TRUE(pressKeys(focusReturnWindow, closing));
            bool back = runUntil(inField, 2s);
            if (returning)
                EXPECT_TRUE(back) << "the focus is in " << (focus() ? G_OBJECT_TYPE_NAME(focus()) : "nothing");
            else
                EXPECT_FALSE(back) << "GTK gives the focus back by itself: Gtk48MenuBarFocusReturn is no longer needed";
        }
        EXPECT_EQ(runs, 1) << "Return ran the first row";

        // The pointer coming to rest on a title, no menu open.
        ASSERT_TRUE(pointAt(focusReturnWindow, field, false));
        gtk_widget_grab_focus(field);
        ASSERT_TRUE(pointAt(focusReturnWindow, gtk_widget_get_first_child(menuBar), false));
        bool kept = runUntil(inField, 1s) && !runUntil([&] { return !inField(); }, 1s);
        if (returning)
            EXPECT_TRUE(kept) << "the focus is in " << (focus() ? G_OBJECT_TYPE_NAME(focus()) : "nothing");
        else
            EXPECT_FALSE(kept) << "GTK keeps the focus under a hovering pointer by itself";

        if (returning) {
            // The keys then type in the field.
            ASSERT_TRUE(pressKeys(focusReturnWindow, "a b"));
            EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(field)), "ab");
        }
        focusReturn.reset();
        gtk_window_destroy(window);
        runFor(100ms);
        g_object_unref(run);
        g_object_unref(actions);
        g_object_unref(bar);
    }
}

} // namespace
