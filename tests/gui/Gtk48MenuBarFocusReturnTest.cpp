// A plain GtkPopoverMenuBar over a text field, with and without Gtk48MenuBarFocusReturn: the
// field has the keys, a menu is opened with F10 and closed with Escape, or with Return on its
// first row, and the pointer comes to rest on a title. Without the focus return GTK 4.8 leaves
// the keys on the bar's title; with it they are back in the field. When the bar without it
// gives them back too, GTK has mended the fault and the focus return can go.

#include "KeyPresses.h"
#include "PlainMenuBar.h"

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
        PlainMenuBar plain(focusReturnWindow, { "Alpha", "Beta" }, 1, 3);
        GtkWindow* window = plain.window;
        GtkWidget* menuBar = plain.menuBar;
        GtkWidget* field = plain.field;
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
        EXPECT_EQ(plain.runs, 1) << "Return ran the first row";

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
    }
}

} // namespace
