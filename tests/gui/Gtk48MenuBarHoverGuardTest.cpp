// A plain GtkPopoverMenuBar, with and without Gtk48MenuBarHoverGuard: the pointer rests on one title
// (clicked, then the menu closed with Escape) while the keys open the menu two titles on. Without
// the guard GTK 4.8 leaves that menu undrawn; with it the menu is drawn complete. When the bar
// without the guard draws it too, GTK has mended the fault and the guard can go.

#include "DrawnMenus.h"
#include "KeyPresses.h"
#include "PlainMenuBar.h"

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
        PlainMenuBar plain(hoverGuardWindow, { "Alpha", "Beta", "Gamma", "Delta" }, 2, 3);
        GtkWindow* window = plain.window;
        GtkWidget* menuBar = plain.menuBar;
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
    }
}

} // namespace
