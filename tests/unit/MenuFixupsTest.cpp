// The fix-ups over the menu model: which items they hide, that they keep them hidden, and
// that they find items added or changed after launch.

#include "menus/MenuDump.h"
#include "menus/MenuFixups.h"
#include "menus/StandardMenuBar.h"
#include "platform/async/MainContext.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

using namespace quillmar;
using namespace quillmar::testing;
using namespace std::chrono_literals;

namespace {

// Runs what is already due on the main context.
void settle()
{
    while (g_main_context_iteration(nullptr, FALSE)) { }
}

// The standard bar with what the catalog adds where the fix-ups look: a help command of its
// own in the Help menu, and a Delete command in the Edit menu.
struct StandardBarWithCatalogItems {
    std::shared_ptr<MenuBar> bar = StandardMenuBar::create({});
    std::shared_ptr<Menu> edit = bar->menuTitled(StandardMenu::edit);
    std::shared_ptr<Menu> view = bar->menuTitled(StandardMenu::view);
    std::shared_ptr<MenuItem> standardHelp = StandardMenuBar::itemWithAction(*bar->helpMenu(), StandardAction::showHelp);
    std::shared_ptr<MenuItem> standardDelete = StandardMenuBar::itemWithAction(*edit, StandardAction::deleteSelection);
    std::shared_ptr<MenuItem> sidebar = StandardMenuBar::itemWithAction(*view, StandardAction::toggleSidebar);
    std::shared_ptr<MenuItem> catalogHelp = MenuItem::create("Quillmar Help", "runCommand:");
    std::shared_ptr<MenuItem> catalogDelete = MenuItem::create("Delete", "runCommand:");

    StandardBarWithCatalogItems()
    {
        bar->helpMenu()->insertItem(catalogHelp, 0);
        edit->addItem(catalogDelete);
    }
};

TEST(MenuFixups, HideOnlyTheStandardItemsOfTheHelpAndEditMenus)
{
    StandardBarWithCatalogItems menus;
    EXPECT_EQ(MenuDump::visibleDeleteItems(menus.bar.get()), 2u);
    auto fixups = MenuFixups::create(menus.bar);
    fixups->hideStandardMenuItems();

    EXPECT_TRUE(menus.standardHelp->isHidden());
    EXPECT_TRUE(menus.standardDelete->isHidden());
    EXPECT_FALSE(menus.catalogHelp->isHidden());
    EXPECT_FALSE(menus.catalogDelete->isHidden());
    // The View menu is not looked at, not even for the sidebar toggle.
    EXPECT_FALSE(menus.sidebar->isHidden());
    int hidden = 0;
    MenuBar::forEachItem(*menus.bar->mainMenu(), [&](MenuItem& item, int) { hidden += item.isHidden(); });
    EXPECT_EQ(hidden, 2);
    EXPECT_EQ(MenuDump::visibleDeleteItems(menus.bar.get()), 1u);
    EXPECT_EQ(fixups->hiddenStandardItems(), (std::set<std::shared_ptr<MenuItem>> { menus.standardHelp, menus.standardDelete }));
}

TEST(MenuFixups, AnItemShownAgainIsHiddenAgainOnTheNextTurn)
{
    StandardBarWithCatalogItems menus;
    auto fixups = MenuFixups::create(menus.bar);
    fixups->hideStandardMenuItems();

    menus.standardDelete->setHidden(false);
    EXPECT_FALSE(menus.standardDelete->isHidden()) << "hidden again later, not inside the change";
    settle();
    EXPECT_TRUE(menus.standardDelete->isHidden());

    // Handled once: another run neither adds it again nor touches it.
    fixups->hideStandardMenuItems();
    EXPECT_EQ(fixups->hiddenStandardItems().size(), 2u);

    // It stays watched after it has left its menu, and shown twice it is hidden again twice.
    menus.edit->removeItem(*menus.standardDelete);
    for (int round = 0; round < 2; ++round) {
        menus.standardDelete->setHidden(false);
        settle();
        EXPECT_TRUE(menus.standardDelete->isHidden());
    }
}

TEST(MenuFixups, ItemsAddedOrChangedAfterLaunchAreHidden)
{
    StandardBarWithCatalogItems menus;
    auto fixups = MenuFixups::create(menus.bar);
    fixups->install();
    settle(); // the run at 0 s

    // An addition is seen at once.
    auto lateSidebar = MenuItem::create("Show Sidebar", StandardAction::toggleSidebar);
    menus.edit->addItem(lateSidebar);
    EXPECT_TRUE(lateSidebar->isHidden());
    auto lateHelp = MenuItem::create("Quillmar Help", StandardAction::showHelp);
    menus.bar->helpMenu()->addItem(lateHelp);
    EXPECT_TRUE(lateHelp->isHidden());

    // An item that takes a target action without being added waits for a later timed run.
    auto renamed = MenuItem::create("Erase", "erase:");
    menus.edit->addItem(renamed);
    renamed->setAction(StandardAction::deleteSelection);
    EXPECT_FALSE(renamed->isHidden());
    EXPECT_TRUE(runMainContextUntil([&] { return renamed->isHidden(); }, 5s));
    EXPECT_FALSE(menus.catalogDelete->isHidden());
}

TEST(MenuFixups, WithoutHelpOrEditMenuNothingHappens)
{
    auto bar = MenuBar::create();
    auto view = bar->addMenu("View");
    auto items = { MenuItem::create("Help", StandardAction::showHelp), MenuItem::create("Delete", StandardAction::deleteSelection) };
    for (const auto& item : items)
        view->addItem(item);
    auto fixups = MenuFixups::create(bar);
    fixups->hideStandardMenuItems();
    for (const auto& item : items)
        EXPECT_FALSE(item->isHidden());
    EXPECT_TRUE(fixups->hiddenStandardItems().empty());
    EXPECT_EQ(MenuDump::visibleDeleteItems(bar.get()), 0u);
}

TEST(MenuFixups, AnEditMenuIsFoundByItsItemOrItsOwnTitleAndOnlyItsDirectItemsAreTouched)
{
    auto bar = MenuBar::create();
    auto byItemTitle = Menu::create("Editing");
    auto byMenuTitle = Menu::create("Edit");
    bar->mainMenu()->addItem(MenuItem::withSubmenu("Edit", byItemTitle));
    bar->mainMenu()->addItem(MenuItem::withSubmenu("Other", byMenuTitle));
    auto first = MenuItem::create("Delete", StandardAction::deleteSelection);
    auto second = MenuItem::create("Delete", StandardAction::deleteSelection);
    byItemTitle->addItem(first);
    byMenuTitle->addItem(second);
    auto nested = Menu::create("More");
    auto deep = MenuItem::create("Delete", StandardAction::deleteSelection);
    nested->addItem(deep);
    byMenuTitle->addItem(MenuItem::withSubmenu("More", nested));
    // Titles are compared exactly.
    auto lowerCase = Menu::create("edit");
    auto other = MenuItem::create("Delete", StandardAction::deleteSelection);
    lowerCase->addItem(other);
    bar->mainMenu()->addItem(MenuItem::withSubmenu("edit", lowerCase));

    auto fixups = MenuFixups::create(bar);
    fixups->hideStandardMenuItems();
    EXPECT_TRUE(first->isHidden());
    EXPECT_TRUE(second->isHidden());
    EXPECT_FALSE(deep->isHidden());
    EXPECT_FALSE(other->isHidden());
}

} // namespace
