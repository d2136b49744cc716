// The text of the menu dump: shortcuts, item lines, the menu tree, the Help menu's lines, and
// the atomic write.

#include "menus/MenuDump.h"
#include "menus/MenuFixups.h"
#include "menus/StandardMenuBar.h"
#include "platform/async/MainContext.h"
#include "support/TestEnvironment.h"
#include "support/BlockOn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace quillmar;
using namespace quillmar::testing;

namespace {

using namespace Modifier;

// The marks come in a fixed order, control, option, shift, command, however the mask was put
// together. Letters are shown as capitals, "é" included, and an item without a key shows nothing
// even when modifiers are set.
TEST(MenuDump, ShortcutText)
{
    struct Case {
        const char* key;
        ModifierMask modifiers;
        const char* expected;
    };
    const Case cases[] = {
        { "o", command | shift, "⇧⌘O" },
        { "x", shift | command | option | control, "⌃⌥⇧⌘X" },
        { MenuKey::backspace, command, "⌘⌫" },
        { "\x7f", 0, "⌫" },
        { "?", command, "⌘?" },
        { "1", 0, "1" },
        { ".", option | command, "⌥⌘." },
        { "é", control, "⌃É" },
        { MenuKey::fullScreen, 0, "F11" },
        { "", command, "" },
    };
    for (const Case& c : cases) {
        auto item = MenuItem::create("Item", "act:");
        item->setKeyEquivalent(c.key, c.modifiers);
        EXPECT_EQ(MenuDump::shortcutText(*item), c.expected) << "key " << c.key << ", modifiers " << c.modifiers;
    }
}

// Only an item that is on is made checkable here, and this happens before it is switched on. The
// case of a checkable item that is off has to set that up itself.
std::shared_ptr<MenuItem> item(const std::string& title, bool enabled = true, bool on = false)
{
    auto made = MenuItem::create(title, "act:");
    made->setEnabled(enabled);
    if (on) {
        made->setCheckable(true);
        made->setOn(true);
    }
    return made;
}

// Like shortcut() below, changes the item it is given and returns the same one, so that calls can
// be nested inside a table of cases.
std::shared_ptr<MenuItem> hidden(std::shared_ptr<MenuItem> item)
{
    item->setHidden(true);
    return item;
}

std::shared_ptr<MenuItem> shortcut(std::shared_ptr<MenuItem> item, const char* key, ModifierMask modifiers)
{
    item->setKeyEquivalent(key, modifiers);
    return item;
}

// A chain of submenus `levels` deep under one item, each level holding "Level N".
std::shared_ptr<MenuItem> nested(int levels, int level = 1)
{
    // The deepest level still gets a submenu, an empty one. nested(2) is an item "Level 1" whose
    // menu holds "Level 2", and that has a menu without items.
    auto menu = Menu::create("Level " + std::to_string(level));
    if (level < levels)
        menu->addItem(nested(levels, level + 1));
    return MenuItem::withSubmenu("Level " + std::to_string(level), menu);
}

// Each depth indents by two blanks, and nothing deeper than depth 4 is written. Started at depth
// 3, nested(3) therefore shows "Level 1" with six blanks and "Level 2" with eight, and loses
// "Level 3".
TEST(MenuDump, MenuItemLines)
{
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<MenuItem>> items;
        int depth;
        std::string expected;
    };
    const Case cases[] = {
        { "disabled and on, no shortcut", { item("Grid", false, true) }, 2, "    Grid  (greyed)  (checked)\n" },
        { "shortcut before the marks", { shortcut(item("Files", true, true), "2", command) }, 1, "  Files  [⌘2]  (checked)\n" },
        { "greyed with a shortcut", { shortcut(item("Upload G-code…", false), "o", command) }, 1, "  Upload G-code…  [⌘O]  (greyed)\n" },
        { "a checkable item that is off", { [] { auto i = item("Compact"); i->setCheckable(true); return i; }() }, 1, "  Compact\n" },
        { "visible and hidden separators", { MenuItem::separator(), hidden(MenuItem::separator()) }, 1, "  ---\n" },
        { "a hidden item takes its submenu along", { hidden(nested(2)), item("After") }, 1, "  After\n" },
        { "an empty title", { item("") }, 1, "  \n" },
        { "levels below the fourth are cut", { nested(5) }, 1,
            "  Level 1\n    Level 2\n      Level 3\n        Level 4\n" },
        { "the cut counts from the starting depth", { nested(3) }, 3, "      Level 1\n        Level 2\n" },
    };
    for (const Case& c : cases) {
        auto menu = Menu::create("Menu");
        for (const auto& entry : c.items)
            menu->addItem(entry);
        // Text already in the string has to survive, as menuItemLines appends and does not
        // replace.
        std::string text = "before\n";
        MenuDump::menuItemLines(*menu, c.depth, text);
        EXPECT_EQ(text, "before\n" + c.expected) << c.name;
    }
}

TEST(MenuDump, MenuTreeText)
{
    // A missing bar and a bar without menus are told apart: the first gives a line of its own, the
    // second gives no text.
    EXPECT_EQ(MenuDump::menuTreeText(nullptr), "(no main menu)\n");
    auto bar = MenuBar::create();
    EXPECT_EQ(MenuDump::menuTreeText(bar.get()), "");

    bar->addMenu("File")->addItem(item("Open"));
    // A submenu without a title of its own goes by its item's.
    auto untitled = Menu::create("");
    untitled->addItem(item("Tile"));
    auto holder = MenuItem::create("Window");
    holder->setSubmenu(untitled);
    bar->mainMenu()->addItem(holder);
    // Top-level items without a submenu give nothing; an empty menu gives its title alone.
    bar->mainMenu()->addItem(item("Loose"));
    bar->addMenu("Make");
    EXPECT_EQ(MenuDump::menuTreeText(bar.get()), "[File]\n  Open\n[Window]\n  Tile\n[Make]\n");
}

TEST(MenuDump, HelpMenuLines)
{
    auto bar = StandardMenuBar::create({});
    bar->helpMenu()->insertItem(MenuItem::create("Search Help…", "searchHelp:"), 0);
    bar->helpMenu()->insertItem(MenuItem::separator(), 1);
    // Run after the two insertions, so the lines show that the fix-ups hide the standard help item
    // and leave the search item alone. Hidden items are still listed here, unlike in the menu
    // tree.
    MenuFixups::create(bar)->hideStandardMenuItems();
    EXPECT_EQ(MenuDump::helpItemLines(bar.get()),
        "  help item 'Search Help…' class=MenuItem action=searchHelp: hidden=false\n"
        "  help item '' class=MenuItem action=nil hidden=false\n"
        "  help item 'Quillmar Help' class=MenuItem action=showHelp: hidden=true\n");
    // The topic count is simply the number passed in; no help file is loaded for it.
    EXPECT_EQ(MenuDump::helpMenuLine(bar.get(), 31),
        "== helpMenu set: true (Help); 31 help topics indexed; search handler registered at launch\n");

    // Without a help menu there are no item lines, and the summary puts "-" in place of the title.
    bar->setHelpMenu(nullptr);
    EXPECT_EQ(MenuDump::helpItemLines(bar.get()), "");
    EXPECT_EQ(MenuDump::helpMenuLine(bar.get(), 0),
        "== helpMenu set: false (-); 0 help topics indexed; search handler registered at launch\n");
}

TEST(MenuDump, RefreshMenusAsksEveryTopLevelMenuThenAnnouncesOnce)
{
    auto bar = MenuBar::create();
    std::vector<std::string> refreshed;
    for (const char* title : { "File", "Edit" }) {
        auto menu = bar->addMenu(title);
        auto entry = item("Stale");
        menu->addItem(entry);
        // Holds its entry by value and the list of titles by reference, so the list must outlive
        // the menus' refreshes. Renaming the entry shows that the dump sees what a refresh has
        // changed.
        menu->setRefreshDelegate([&refreshed, entry](Menu& menu) {
            refreshed.push_back(menu.title());
            entry->setTitle("Fresh");
        });
    }
    int announcements = 0;
    // Subscribed after the menus are built, so that building them is not counted. The two renamed
    // entries must not raise the count above one.
    auto watch = bar->changed().subscribe([&] { ++announcements; });
    blockOn(MenuDump::refreshMenus(bar));
    EXPECT_EQ(refreshed, (std::vector<std::string> { "File", "Edit" }));
    EXPECT_EQ(announcements, 1);
    EXPECT_EQ(MenuDump::menuTreeText(bar.get()), "[File]\n  Fresh\n[Edit]\n  Fresh\n");
    // With no bar the refresh still has to finish, or this wait would not return.
    blockOn(MenuDump::refreshMenus(nullptr));
}

// Gives an empty string for a file that cannot be opened, so a missing file shows up as a
// difference in the text.
std::string contentsOf(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Success returns no value and failure returns a message. The old file is longer than the new
// text, so overwriting it in place without shortening it would leave a visible tail.
TEST(MenuDump, WritesAtomicallyOrSaysWhyNot)
{
    auto folder = makeTemporaryFolder("menu-dump");
    auto path = folder / "menus.txt";
    {
        // The inner block closes the stream, which puts the old text on disk before it is
        // replaced.
        std::ofstream old(path);
        old << "an older dump that is longer than the new one\n";
    }
    const std::string text = "[Help]\n  Quillmar Help  [⌘?]\n";
    EXPECT_EQ(MenuDump::writeAtomically(path, text), std::nullopt);
    EXPECT_EQ(contentsOf(path), text);
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);

    // The parent folder does not exist: the write has to report the system's reason and must not
    // create the folder.
    auto missing = folder / "no such folder" / "menus.txt";
    auto failure = MenuDump::writeAtomically(missing, text);
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find("No such file or directory"), std::string::npos) << *failure;
    EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

} // namespace
