/*
 * Checks how menu items, menus and the menu bar report changes to each other, and what the
 * ready-made bar contains. Changes travel upward from an item through its enclosing menus to the
 * bar, while the item also tells its own subscribers. Items are shared objects, but each knows one
 * menu at most. The last test builds the standard bar from a table of action handlers and looks
 * items up by menu title and action.
 */
#include "menus/MenuBar.h"
#include "menus/StandardMenuBar.h"

#include <gtest/gtest.h>

using namespace quillmar;

namespace {

TEST(MenuModel, ChangesBubbleUpAndGroupIntoOne)
{
    auto bar = MenuBar::create();
    auto make = bar->addMenu("Make");
    auto sub = Menu::create("Sub");
    auto item = MenuItem::create("Start", "runCommand:");
    make->addItem(MenuItem::withSubmenu("Sub", sub));
    sub->addItem(item);

    int barChanges = 0, itemChanges = 0;
    auto onBar = bar->changed().subscribe([&] { ++barChanges; });
    auto onItem = item->changed().subscribe([&] { ++itemChanges; });

    item->setEnabled(false);
    item->setEnabled(false); // no change, no notice
    EXPECT_EQ(barChanges, 1);
    EXPECT_EQ(itemChanges, 1);

    // The three changes inside update() reach the bar as one notice, so barChanges goes from 1 to
    // 2. The item is not grouped: its title and hidden changes take itemChanges from 1 to 3, and
    // the separator is no change of the item.
    bar->update([&] {
        item->setTitle("Stop");
        item->setHidden(true);
        sub->addItem(MenuItem::separator());
    });
    EXPECT_EQ(barChanges, 2);
    EXPECT_EQ(itemChanges, 3);

    // A menu taken out of the bar no longer reports to it.
    make->removeItemAt(0);
    // The removal itself is the third notice. The title change after it leaves the count alone
    // because the path from item to bar is cut.
    EXPECT_EQ(barChanges, 3);
    item->setTitle("Again");
    EXPECT_EQ(barChanges, 3);
}

TEST(MenuModel, ItemAddedIsToldForAnyMenu)
{
    std::vector<std::pair<std::string, std::size_t>> added;
    // The callback reads items()[index], so an item must already be in place when the notice goes
    // out.
    auto subscription = Menu::itemAdded().subscribe([&](Menu& menu, std::size_t index) {
        added.emplace_back(menu.title() + ":" + menu.items()[index]->title(), index);
    });
    auto loose = Menu::create("Loose");
    loose->addItem(MenuItem::create("a"));
    loose->insertItem(MenuItem::create("b"), 0);
    EXPECT_EQ(added, (std::vector<std::pair<std::string, std::size_t>> { { "Loose:a", 0 }, { "Loose:b", 0 } }));
}

TEST(MenuModel, AnItemLivesInOneMenuAtATime)
{
    auto one = Menu::create("One");
    auto two = Menu::create("Two");
    auto item = MenuItem::create("x");
    one->addItem(item);
    two->addItem(item);
    EXPECT_TRUE(one->items().empty());
    EXPECT_EQ(item->menu(), two.get());
    // This drops the last owner of the menu, so the item must then report no menu instead of a
    // dangling pointer.
    two.reset();
    EXPECT_EQ(item->menu(), nullptr);
}

TEST(MenuModel, PerformNeedsEnabledAndAHandler)
{
    int runs = 0;
    auto item = MenuItem::create("x", "x:", [&] { ++runs; });
    EXPECT_TRUE(item->perform());
    item->setEnabled(false);
    EXPECT_FALSE(item->perform());
    EXPECT_FALSE(MenuItem::create("y")->perform());
    EXPECT_EQ(runs, 1);
}

TEST(StandardMenus, HaveTheirItemsActionsAndShortcuts)
{
    int quits = 0;
    auto bar = StandardMenuBar::create({ { StandardAction::quit, [&] { ++quits; } } });
    auto app = bar->menuTitled(StandardMenu::application);
    ASSERT_TRUE(app);
    auto quit = StandardMenuBar::itemWithAction(*app, StandardAction::quit);
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->title(), "Quit Quillmar");
    EXPECT_EQ(quit->keyEquivalent(), "q");
    EXPECT_EQ(quit->modifierMask(), Modifier::command);
    EXPECT_TRUE(quit->perform());
    EXPECT_EQ(quits, 1);
    // Without a handler an item cannot be chosen.
    auto about = StandardMenuBar::itemWithAction(*app, StandardAction::about);
    EXPECT_FALSE(about->isEnabled());

    auto edit = bar->menuTitled(StandardMenu::edit);
    std::vector<std::string> actions;
    // The separator has an empty action, which gives the third entry.
    for (const auto& item : edit->items())
        actions.push_back(item->action());
    EXPECT_EQ(actions, (std::vector<std::string> { "undo:", "redo:", "", "cut:", "copy:", "paste:", "pasteAsPlainText:", "delete:", "selectAll:" }));
    EXPECT_EQ(bar->helpMenu(), bar->menuTitled(StandardMenu::help));
    EXPECT_EQ(StandardMenuBar::itemWithAction(*bar->helpMenu(), StandardAction::showHelp)->title(), "Quillmar Help");
    EXPECT_EQ(StandardMenuBar::itemWithAction(*bar->menuTitled("View"), StandardAction::toggleFullScreen)->keyEquivalent(), MenuKey::fullScreen);
}

} // namespace
