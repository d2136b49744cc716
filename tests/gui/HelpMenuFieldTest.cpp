// The Help menu's search field without a page: titles shown and handed on exactly as written,
// disabled menu items, the keys kept in the field while results come under the pointer, and the
// field kept through the menu being made anew. Real key presses and pointer moves.

#include "GuiTestSupport.h"
#include "KeyPresses.h"

#include "app/HelpMenuField.h"
#include "app/MenuBarView.h"
#include "help/HelpMenuSearch.h"

#include <gtest/gtest.h>

using namespace quillmar;
using namespace quillmar::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* helpFieldWindow = "Help Field Test";

struct HelpField : ::testing::Test {
    GtkWindow* window = GTK_WINDOW(gtk_window_new());
    std::shared_ptr<MenuBar> bar = MenuBar::create();
    std::shared_ptr<Menu> help = bar->addMenu("Help");
    std::shared_ptr<MenuItem> searchItem;
    HelpSearch topics { {
        { "Nozzle_wipe: Düse säubern", "Wipe the nozzle clean.", "nozzle clean" },
        { "Nozzle temperature", "How hot.", "nozzle heat" },
    } };
    std::vector<std::string> shown;
    int pauses = 0, keeps = 0;
    std::shared_ptr<MenuItem> pause = MenuItem::create("Pause Nozzle Heating", "pause:", [this] { ++pauses; });
    std::shared_ptr<MenuItem> keep = MenuItem::create("Keep_Nozzle Heating", "keep:", [this] { ++keeps; });
    std::unique_ptr<MenuBarView> view;
    std::unique_ptr<HelpMenuField> field;

    void SetUp() override
    {
        bar->setHelpMenu(help);
        help->addItem(MenuItem::create("About Help", "about:"));
        auto make = bar->addMenu("Make");
        make->addItem(pause);
        make->addItem(keep);
        searchItem = HelpMenuSearch::addSearchItem(*bar, [this] { field->open(); });
        ASSERT_TRUE(searchItem);
        pause->setEnabled(false);

        view = MenuBarView::create(window, bar);
        field = HelpMenuField::create(*view, bar, [this]() -> const HelpSearch& { return topics; }, [this](const std::string& title) { shown.push_back(title); });
        gtk_window_set_title(window, helpFieldWindow);
        gtk_window_set_default_size(window, 600, 400);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_append(GTK_BOX(box), view->widget());
        gtk_box_append(GTK_BOX(box), gtk_button_new_with_label("Content"));
        gtk_window_set_child(window, box);
        gtk_window_present(window);
        ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }, 10s));
        // The display outlives each test (it never resets), and so does where its pointer rests,
        // perhaps on a title of this bar. Each test starts with it in the screen's far corner,
        // outside this window; the one about the pointer puts it where it wants it.
        ASSERT_TRUE(runXdotool(helpFieldWindow, "mousemove 1599 999"));
    }

    void TearDown() override
    {
        field.reset();
        view.reset();
        gtk_window_destroy(window);
    }

    bool menuOpen()
    {
        GtkPopover* menu = view->widgetMenu();
        return menu && gtk_widget_get_mapped(GTK_WIDGET(menu));
    }
    bool focusInField()
    {
        GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
        return focus && gtk_widget_is_ancestor(focus, field->field());
    }

    // The window coordinates ("x y") of the point `dx`, `dy` from the top left of `widget` in
    // the open menu, a popup surface placed relative to the window's.
    std::string windowPoint(GtkWidget* widget, double dx, double dy)
    {
        GtkWidget* menu = GTK_WIDGET(view->widgetMenu());
        graphene_rect_t bounds;
        if (!gtk_widget_compute_bounds(widget, menu, &bounds))
            return "0 0";
        double surfaceX = 0, surfaceY = 0;
        gtk_native_get_surface_transform(GTK_NATIVE(menu), &surfaceX, &surfaceY);
        GdkPopup* popup = GDK_POPUP(gtk_native_get_surface(GTK_NATIVE(menu)));
        int x = gdk_popup_get_position_x(popup) + static_cast<int>(surfaceX + bounds.origin.x + dx);
        int y = gdk_popup_get_position_y(popup) + static_cast<int>(surfaceY + bounds.origin.y + dy);
        return std::to_string(x) + " " + std::to_string(y);
    }

    // Runs until `widget` has been drawn twice more: what the user sees is laid out.
    static bool drawnAgain(GtkWidget* widget)
    {
        int ticks = 0;
        guint id = gtk_widget_add_tick_callback(widget, [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
            ++*static_cast<int*>(data);
            return G_SOURCE_CONTINUE;
        }, &ticks, nullptr);
        bool drawn = runUntil([&] { return ticks >= 2; }, 5s);
        gtk_widget_remove_tick_callback(widget, id);
        return drawn;
    }

    // The label of a row of the open menu.
    static std::string labelOf(GtkWidget* row)
    {
        auto labels = findAll(row, GTK_TYPE_LABEL);
        return labels.empty() ? "" : gtk_label_get_text(GTK_LABEL(labels.front()));
    }
    GtkWidget* rowLabelled(const std::string& label)
    {
        for (GtkWidget* button : findAll(GTK_WIDGET(view->widgetMenu()), g_type_from_name("GtkModelButton"))) {
            if (gtk_widget_get_mapped(button) && labelOf(button) == label)
                return button;
        }
        return nullptr;
    }
    std::string focusedRow()
    {
        GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
        return focus ? labelOf(focus) : "";
    }

    // The rows of the open menu as the user sees them: label text and whether it can be chosen.
    std::vector<std::pair<std::string, bool>> rows()
    {
        std::vector<std::pair<std::string, bool>> seen;
        GtkPopover* menu = view->widgetMenu();
        if (!menu)
            return seen;
        for (GtkWidget* button : findAll(GTK_WIDGET(menu), g_type_from_name("GtkModelButton"))) {
            if (!gtk_widget_get_mapped(button))
                continue;
            auto labels = findAll(button, GTK_TYPE_LABEL);
            if (!labels.empty())
                seen.emplace_back(gtk_label_get_text(GTK_LABEL(labels.front())), gtk_widget_is_sensitive(button));
        }
        return seen;
    }
};

TEST_F(HelpField, ShowsAndHandsOnTitlesExactlyAsWritten)
{
    ASSERT_TRUE(pressKeys(helpFieldWindow, "F1"));
    ASSERT_TRUE(runUntil([&] { return menuOpen() && focusInField(); }, 5s)) << "F1 did not open the Help menu at its field";

    ASSERT_TRUE(pressKeys(helpFieldWindow, "n o z z l e"));
    const std::vector<std::pair<std::string, bool>> expected = {
        { "Nozzle_wipe: Düse säubern", true },
        { "Nozzle temperature", true },
        { "Pause Nozzle Heating", false },
        { "Keep_Nozzle Heating", true },
        { "About Help", true },
    };
    EXPECT_TRUE(runUntil([&] { return rows() == expected; }, 5s)) << ::testing::PrintToString(rows());
    EXPECT_TRUE(focusInField());

    ASSERT_TRUE(pressKeys(helpFieldWindow, "Return"));
    EXPECT_EQ(shown, std::vector<std::string> { "Nozzle_wipe: Düse säubern" });
    EXPECT_TRUE(runUntil([&] { return !menuOpen(); }, 5s));
    EXPECT_EQ(keeps + pauses, 0);
}

TEST_F(HelpField, ReturnSkipsDisabledItemsAndRunsTheFirstEnabledOne)
{
    field->open();
    ASSERT_TRUE(runUntil([&] { return menuOpen() && focusInField(); }, 5s));
    // Only the disabled item matches: nothing to choose.
    ASSERT_TRUE(pressKeys(helpFieldWindow, "p a u s e"));
    ASSERT_TRUE(runUntil([&] { return !rows().empty() && rows().front().first == "Pause Nozzle Heating"; }, 5s)) << ::testing::PrintToString(rows());
    EXPECT_FALSE(rows().front().second);
    ASSERT_TRUE(pressKeys(helpFieldWindow, "Return"));
    EXPECT_EQ(pauses, 0);
    EXPECT_TRUE(menuOpen()) << "Return with nothing to choose closed the menu";

    // Two items, the disabled one first.
    ASSERT_TRUE(pressKeys(helpFieldWindow, "ctrl+a h e a t i n g"));
    ASSERT_TRUE(runUntil([&] { return rows().size() == 3; }, 5s)) << ::testing::PrintToString(rows());
    ASSERT_TRUE(pressKeys(helpFieldWindow, "Return"));
    EXPECT_EQ(keeps, 1);
    EXPECT_EQ(pauses, 0);
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(runUntil([&] { return !menuOpen(); }, 5s));
}

// GTK gives a menu row the keyboard focus when the pointer enters it, also when the row comes
// under a pointer at rest, and again whenever the rows change under it. Four searches:
// 1. the results come under a pointer left below the menu: the typing (a space too, which would
//    choose the row) still goes into the field, and Return chooses the first result;
// 2. the pointer moves onto a row: Return chooses that row;
// 3. the results come under the pointer resting on that row: Down and Down reach the second
//    result, and Return chooses it;
// 4. the pointer moves onto another row: Space chooses that row.
TEST_F(HelpField, KeepsTheKeysWhileResultsComeUnderARestingPointer)
{
    const std::string firstTopic = "Nozzle_wipe: Düse säubern", secondTopic = "Nozzle temperature", keepRow = "Keep_Nozzle Heating";
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(pressKeys(helpFieldWindow, "F1"));
        ASSERT_TRUE(runUntil([&] { return menuOpen() && focusInField(); }, 5s)) << "F1 did not open the Help menu at its field";
        GtkWidget* menu = GTK_WIDGET(view->widgetMenu());
        if (round == 1) {
            ASSERT_TRUE(runXdotool(helpFieldWindow, "mousemove --window %1 " + windowPoint(menu, 60, gtk_widget_get_height(menu) + 20)));
            ASSERT_TRUE(focusInField());
        }

        ASSERT_TRUE(pressKeys(helpFieldWindow, "n o z z l e space c"));
        EXPECT_EQ(std::string(gtk_editable_get_text(GTK_EDITABLE(field->field()))), "nozzle c");
        const std::vector<std::pair<std::string, bool>> expected = { { firstTopic, true }, { "About Help", true } };
        EXPECT_TRUE(runUntil([&] { return rows() == expected; }, 5s)) << ::testing::PrintToString(rows());
        ASSERT_TRUE(pressKeys(helpFieldWindow, "BackSpace BackSpace", [&] { return rows().size() == 5; })) << ::testing::PrintToString(rows());

        if (round == 2 || round == 4) {
            // Where the row is drawn, as the user aims at it.
            ASSERT_TRUE(drawnAgain(menu));
            GtkWidget* row = rowLabelled(round == 2 ? keepRow : secondTopic);
            ASSERT_NE(row, nullptr);
            ASSERT_TRUE(runXdotool(helpFieldWindow, "mousemove --window %1 " + windowPoint(row, 30, 10)));
        } else if (round == 3) {
            ASSERT_TRUE(pressKeys(helpFieldWindow, "Down"));
            ASSERT_TRUE(pressKeys(helpFieldWindow, "Down"));
            EXPECT_EQ(focusedRow(), secondTopic);
        }
        ASSERT_TRUE(pressKeys(helpFieldWindow, round == 4 ? "space" : "Return"));
        ASSERT_TRUE(runUntil([&] { return !menuOpen(); }, 5s));
    }
    EXPECT_EQ(shown, (std::vector<std::string> { firstTopic, secondTopic, secondTopic }));
    EXPECT_EQ(keeps, 1);
    EXPECT_EQ(pauses, 0);
}

// Hiding the search item takes its row out of the menu; the field comes back with it, and the
// menus around it keep working.
TEST_F(HelpField, ComesBackWhenTheMenuIsMadeAnew)
{
    searchItem->setHidden(true);
    EXPECT_EQ(view->widgetMenu(), nullptr);
    EXPECT_FALSE(field->open());
    searchItem->setHidden(false);
    ASSERT_NE(view->widgetMenu(), nullptr);

    ASSERT_TRUE(pressKeys(helpFieldWindow, "F1"));
    ASSERT_TRUE(runUntil([&] { return menuOpen() && focusInField(); }, 5s));
    ASSERT_TRUE(pressKeys(helpFieldWindow, "t e m p Return"));
    EXPECT_EQ(shown, std::vector<std::string> { "Nozzle temperature" });
}

} // namespace
