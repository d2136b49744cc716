/*
 * Checks one query run against both help topics and a menu bar, and the item that opens this
 * search from the Help menu. HelpMenuSearch::find asks a HelpSearch for the topics and walks the
 * bar's menus for items, returning each item with the path of menus leading to it. The bars are
 * built in memory and no window is needed.
 */
#include "help/HelpMenuSearch.h"

#include <gtest/gtest.h>

using namespace quillmar;

namespace {

// Flattens matches to text so that a case can list path, title and disabled state in one string,
// and a failure prints readably.
std::vector<std::string> described(const std::vector<MenuItemMatch>& matches)
{
    std::vector<std::string> result;
    for (const auto& match : matches)
        result.push_back(match.menuPath + ": " + match.item->title() + (match.item->isEnabled() ? "" : " (disabled)"));
    return result;
}

TEST(HelpMenuSearch, TopicsThenTheMenuItemsTheBarShows)
{
    std::vector<HelpTopic> topics;
    // Twelve topics match "print", two more than a search returns, so the limit is put to the
    // test.
    for (int i = 1; i <= 12; ++i)
        topics.push_back({ "Print topic " + std::to_string(i), "", "" });
    // The query word stands in the third field and not in the title, so finding this topic shows
    // that more than titles are searched.
    topics.push_back({ "Fans", "", "cooling" });
    const HelpSearch help(topics);

    auto bar = MenuBar::create();
    auto file = bar->addMenu("File");
    file->addItem(MenuItem::create("Start Print", "runCommand:"));
    file->addItem(MenuItem::separator());
    auto settings = MenuItem::create("Print Settings…", "runCommand:");
    settings->setEnabled(false);
    file->addItem(settings);
    auto hidden = MenuItem::create("Hidden Print", "runCommand:");
    hidden->setHidden(true);
    file->addItem(hidden);
    auto recent = Menu::create("Recent");
    recent->addItem(MenuItem::create("Reprint Last", "runCommand:"));
    file->addItem(MenuItem::withSubmenu("Recent", recent));
    auto secret = Menu::create("Secret");
    secret->addItem(MenuItem::create("Print Secretly", "runCommand:"));
    auto secretHolder = MenuItem::withSubmenu("Secret", secret);
    // The item inside is not hidden itself, so the walk has to skip the whole submenu of a hidden
    // holder.
    secretHolder->setHidden(true);
    file->addItem(secretHolder);
    auto helpMenu = bar->addMenu("Help");
    // Carries the search's own action, by which the search can recognise the item and leave it
    // out.
    helpMenu->addItem(MenuItem::create("Search Help…", HelpMenuSearch::searchAction));
    helpMenu->addItem(MenuItem::create("Délai d'impression", "runCommand:"));

    struct Case {
        std::string query;
        std::size_t topics;
        std::vector<std::string> items;
    };
    // Every word of a query must match, in any order and case: "PRINT start" finds "Start Print"
    // but no topic, since none contains "start". Case is folded beyond ASCII too, as "DÉLAI"
    // shows, and a query of blanks finds nothing.
    const Case cases[] = {
        // Ten topics at most; a word inside a title counts; hidden items and menus are left out.
        { "print", 10, { "File: Start Print", "File: Print Settings… (disabled)", "File › Recent: Reprint Last" } },
        { "PRINT start", 0, { "File: Start Print" } },
        { "cooling", 1, {} },
        { "DÉLAI", 0, { "Help: Délai d'impression" } },
        { "recent", 0, {} }, // a submenu's own title is not an item
        { "search help", 0, {} }, // the search does not offer itself
        { " \n ", 0, {} },
    };
    for (const auto& c : cases) {
        auto results = HelpMenuSearch::find(help, c.query, bar.get());
        EXPECT_EQ(results.topics.size(), c.topics) << c.query;
        EXPECT_EQ(described(results.menuItems), c.items) << c.query;
    }
    EXPECT_EQ(HelpMenuSearch::find(help, "print", bar.get()).topics.front().title, "Print topic 1");
    // A null bar is allowed and gives no menu items.
    EXPECT_TRUE(HelpMenuSearch::find(help, "print", nullptr).menuItems.empty());
}

TEST(HelpMenuSearch, TheSearchItemComesFirstInTheHelpMenu)
{
    auto bar = MenuBar::create();
    EXPECT_EQ(HelpMenuSearch::addSearchItem(*bar, [] { }), nullptr) << "a bar without a Help menu";

    auto helpMenu = bar->addMenu("Help");
    // Placed first so that the check on front() below shows the search item going in ahead of what
    // is already there.
    helpMenu->addItem(MenuItem::create("Quillmar Help", "showHelp:"));
    bar->setHelpMenu(helpMenu);
    int opened = 0;
    auto item = HelpMenuSearch::addSearchItem(*bar, [&] { ++opened; });
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(helpMenu->items().front(), item);
    EXPECT_EQ(item->title(), "Search Help…");
    EXPECT_EQ(item->keyEquivalent(), "F1");
    EXPECT_EQ(item->modifierMask(), 0u);
    // Performing the item runs the callback given to addSearchItem and reports that it was
    // handled.
    EXPECT_TRUE(item->perform());
    EXPECT_EQ(opened, 1);
}

} // namespace
