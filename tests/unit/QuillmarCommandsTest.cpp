/*
 * Checks how a catalog of commands is placed in the standard menu bar, drawn from the states the
 * page reports, and run when chosen. Installed wires a shell, a recording page view and a bar
 * together through QuillmarCommands::install. From there data flows two ways: report() feeds page
 * states through the shell to the menu items, and perform() on an item ends as a script sent to
 * the page. The tables cover placement, drawing and shortcuts, and the single tests cover choosing
 * and redrawing.
 */
#include "commands/QuillmarCommands.h"

#include "RecordingDoubles.h"
#include "menus/StandardMenuBar.h"
#include "shell/Shell.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace quillmar;
using namespace quillmar::testing;

namespace {

Entry item(std::string id, std::string title = "", std::optional<std::string> key = std::nullopt,
    std::vector<std::string> mods = {}, bool native = false)
{
    // Tests about placement give only an id and find it again as the visible title.
    if (title.empty())
        title = id;
    return Entry::item(Cmd { std::move(id), std::move(title), std::move(key), std::move(mods), native });
}

// Each visible item of a menu as a short text: "---" for a separator, "Title >" for a submenu.
std::vector<std::string> shown(const std::shared_ptr<Menu>& menu)
{
    std::vector<std::string> lines;
    // A title without a menu reads as an empty list, the same as a menu with nothing visible.
    if (!menu)
        return lines;
    for (const auto& item : menu->items()) {
        if (item->isHidden())
            continue;
        lines.push_back(item->isSeparator() ? "---" : item->title() + (item->submenu() ? " >" : ""));
    }
    return lines;
}

std::vector<std::string> topTitles(const MenuBar& bar)
{
    std::vector<std::string> titles;
    for (const auto& item : bar.mainMenu()->items())
        titles.push_back(item->submenu()->title());
    return titles;
}

// The members are built in the order they are declared. The constructor then gives the shell its
// page view and installs the commands, which need both shell and bar to exist.
struct Installed {
    std::shared_ptr<RecordingPageView> page = std::make_shared<RecordingPageView>();
    std::shared_ptr<Shell> shell = Shell::create(ShellConfig {}, ShellServices {});
    std::shared_ptr<MenuBar> bar = StandardMenuBar::create({});
    std::shared_ptr<QuillmarCommands> commands;

    explicit Installed(const Catalog::Table& catalog)
    {
        shell->setPageView(page);
        commands = QuillmarCommands::install(shell->sharedCommands(), shell->commandRunner(), *bar, catalog);
    }

    // Finds the item with this id, counting from 0 in walking order, submenus included, or returns
    // null.
    std::shared_ptr<MenuItem> find(const std::string& id, int occurrence = 0)
    {
        std::shared_ptr<MenuItem> found;
        MenuBar::forEachItem(*bar->mainMenu(), [&](MenuItem& item, int) {
            // The order of the conditions matters: occurrence is lowered only on an id match. For
            // find("twin", 1) the first match compares 1 with 0 and leaves 0, and the second match
            // is taken. Once found is set, the count is left alone.
            if (!found && item.identifier() == id && occurrence-- == 0)
                found = item.shared_from_this();
        });
        return found;
    }

    // Takes the same route as a list sent by the page. Malformed text throws in parse() and fails
    // the test.
    void report(const char* json) { shell->applyCommandStates(nlohmann::json::parse(json)); }
};

struct PlacementCase {
    const char* name;
    Catalog::Table catalog;
    // The title of the menu to look at, which need not be the catalog key: entries under "App"
    // appear in "Quillmar".
    const char* menu;
    std::vector<std::string> expected;
};

class Placement : public ::testing::TestWithParam<PlacementCase> { };

TEST_P(Placement, PutsEntriesInTheirPlaces)
{
    const PlacementCase& c = GetParam();
    Installed installed(c.catalog);
    EXPECT_EQ(shown(installed.bar->menuTitled(c.menu)), c.expected);
}

// In the App and Edit menus the first two entries go to the top and the rest further down, and
// separators count as entries. "AppWithThree" puts "a" and its separator before the first standard
// separator and "c" after it; "EditWithFive" puts e1 and e2 above Cut, and e3 onward below Select
// All. File and View entries stand before the standard separator, Help entries before the help
// item. Catalog keys such as "Window" or "Extra" add nothing.
INSTANTIATE_TEST_SUITE_P(Menus, Placement, ::testing::Values(
    PlacementCase { "AppWithOne", { { "App", { item("a") } } }, "Quillmar", { "a", "---", "---", "Quit Quillmar" } },
    PlacementCase { "AppWithTwo", { { "App", { item("a"), item("b") } } }, "Quillmar", { "a", "b", "---", "---", "Quit Quillmar" } },
    PlacementCase { "AppWithThree", { { "App", { item("a"), Entry::separator(), item("c") } } }, "Quillmar",
        { "a", "---", "---", "c", "---", "Quit Quillmar" } },
    PlacementCase { "EditWithFive", { { "Edit", { item("e1"), item("e2"), item("e3"), Entry::separator(), item("e5") } } }, "Edit",
        { "e1", "e2", "---", "Cut", "Copy", "Paste", "Paste and Match Style", "Delete", "Select All", "e3", "---", "e5" } },
    PlacementCase { "FileReplacesNew", { { "File", { item("f") } } }, "File", { "f", "---", "Close Window" } },
    PlacementCase { "ViewReplacesSidebar", { { "View", { Entry::submenu("Chart", { item("v") }) } } }, "View",
        { "Chart >", "---", "Enter Full Screen" } },
    PlacementCase { "HelpBeforeTheHelpItem", { { "Help", { item("h") } } }, "Help", { "h", "---", "Quillmar Help" } },
    PlacementCase { "OtherMenuNamesNeverShow", { { "Window", { item("w") } }, { "Extra", { item("x") } } }, "Window",
        { "Minimize", "Zoom" } },
    PlacementCase { "EmptyCatalogApp", {}, "Quillmar", { "---", "---", "Quit Quillmar" } },
    PlacementCase { "EmptyCatalogEdit", {}, "Edit", { "---", "Cut", "Copy", "Paste", "Paste and Match Style", "Delete", "Select All" } },
    PlacementCase { "EmptyCatalogMake", {}, "Make", {} },
    PlacementCase { "EmptyCatalogHelp", {}, "Help", { "---", "Quillmar Help" } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Placement, MakeAndPrinterStandBetweenViewAndWindow)
{
    Installed installed({ { "Make", { item("m") } }, { "Printer", { item("p") } } });
    EXPECT_EQ(topTitles(*installed.bar),
        (std::vector<std::string> { "Quillmar", "File", "Edit", "View", "Make", "Printer", "Window", "Help" }));
    // Inserting two menus shifts Help along the bar, and helpMenu() must still lead to it.
    EXPECT_EQ(installed.bar->helpMenu(), installed.bar->menuTitled("Help"));
    // Catalog items share one action, so they are told apart by their identifier.
    EXPECT_EQ(installed.find("m")->action(), QuillmarCommands::runAction);
}

// The look of one command item after a sequence of reports.
struct Look {
    std::string title;
    bool enabled;
    // Separate from on: a report with "checked": false makes an item checkable without marking it.
    bool checkable;
    bool on;
    bool operator==(const Look&) const = default;
};
// Lets GoogleTest print both looks in words when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Look& look)
{
    return out << "{" << look.title << (look.enabled ? " enabled" : " disabled") << (look.checkable ? " checkable" : " plain")
               << (look.on ? " on" : "") << "}";
}
Look lookOf(const MenuItem& item) { return { item.title(), item.isEnabled(), item.isCheckable(), item.isOn() }; }

struct DrawingCase {
    const char* name;
    bool native;
    // Applied in order. The expected look is that after the last one.
    std::vector<const char*> reports;
    Look expected;
};

class Drawing : public ::testing::TestWithParam<DrawingCase> { };

TEST_P(Drawing, FollowsTheLatestReport)
{
    const DrawingCase& c = GetParam();
    Installed installed({ { "Make", { item("c.id", "Catalog Title", std::nullopt, {}, c.native) } } });
    for (const char* report : c.reports)
        installed.report(report);
    EXPECT_EQ(lookOf(*installed.find("c.id")), c.expected);
}

// A report replaces the earlier one as a whole. In "OmittedByALaterReport" the second list lacks
// c.id, so the item falls back to its catalog title, disabled and plain. A native command stays
// enabled whatever is reported, yet still takes the reported title and check mark. An empty
// reported title is used as it is; only a missing one brings back the catalog title.
INSTANTIATE_TEST_SUITE_P(States, Drawing, ::testing::Values(
    DrawingCase { "NoState", false, {}, { "Catalog Title", false, false, false } },
    DrawingCase { "NativeWithoutState", true, {}, { "Catalog Title", true, false, false } },
    DrawingCase { "NativeReportedDisabled", true, { R"([{"id": "c.id", "enabled": false, "checked": true, "title": "T"}])" },
        { "T", true, true, true } },
    DrawingCase { "Enabled", false, { R"([{"id": "c.id", "enabled": true}])" }, { "Catalog Title", true, false, false } },
    DrawingCase { "CheckedFalseIsCheckable", false, { R"([{"id": "c.id", "enabled": true, "checked": false}])" },
        { "Catalog Title", true, true, false } },
    DrawingCase { "LaterReportWithoutCheckedIsPlain", false,
        { R"([{"id": "c.id", "enabled": true, "checked": true}])", R"([{"id": "c.id", "enabled": true}])" },
        { "Catalog Title", true, false, false } },
    DrawingCase { "ReportedTitle", false, { R"([{"id": "c.id", "enabled": true, "title": "Print “cube”"}])" },
        { "Print “cube”", true, false, false } },
    DrawingCase { "EmptyReportedTitle", false, { R"([{"id": "c.id", "title": ""}])" }, { "", false, false, false } },
    DrawingCase { "OmittedByALaterReport", false,
        { R"([{"id": "c.id", "enabled": true, "checked": true, "title": "T"}])", R"([{"id": "other", "enabled": true}])" },
        { "Catalog Title", false, false, false } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Drawing, SameIdInTwoPlacesSharesStateAndCommand)
{
    // One id appears at two depths with different titles. State belongs to the id, while the title
    // stays with each place unless the page reports one.
    Installed installed({ { "Make", { item("twin", "In Make") } },
        { "Printer", { Entry::submenu("Sub", { item("twin", "In Printer") }) } } });
    installed.report(R"([{"id": "twin", "enabled": true, "checked": true}])");
    auto first = installed.find("twin", 0);
    auto second = installed.find("twin", 1);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(lookOf(*first), (Look { "In Make", true, true, true }));
    EXPECT_EQ(lookOf(*second), (Look { "In Printer", true, true, true }));
    EXPECT_TRUE(first->perform());
    EXPECT_TRUE(second->perform());
    // Two equal scripts, one for each item performed, since both run the command by its id.
    EXPECT_EQ(installed.page->scripts,
        (std::vector<std::string>(2, "(window.__quillmar && window.__quillmar.run('twin')), void 0")));
}

TEST(Choosing, RunsOnceAndLeavesTheCheckMarkToThePage)
{
    Installed installed({ { "View", { item("view.compact") } } });
    installed.report(R"([{"id": "view.compact", "enabled": true, "checked": true}])");
    auto compact = installed.find("view.compact");
    EXPECT_TRUE(compact->perform());
    EXPECT_EQ(installed.page->scripts.size(), 1u);
    // Choosing the item only sends the script. The mark changes when the page reports the new
    // state, so a command the page declines leaves the menu correct.
    EXPECT_TRUE(compact->isOn());
    installed.report(R"([{"id": "view.compact", "enabled": true, "checked": false}])");
    EXPECT_FALSE(compact->isOn());
}

TEST(Choosing, DisabledItemRunsNothing)
{
    Installed installed({ { "Make", { item("make.start") } } });
    // Before a report has arrived the item is disabled already, so it is refused in the same way
    // as after an explicit "enabled": false.
    EXPECT_FALSE(installed.find("make.start")->perform());
    installed.report(R"([{"id": "make.start", "enabled": false}])");
    EXPECT_FALSE(installed.find("make.start")->perform());
    EXPECT_TRUE(installed.page->scripts.empty());
}

TEST(Redrawing, OneReportIsOneMenuBarChange)
{
    Installed installed({ { "Make", { item("a"), item("b"), Entry::submenu("S", { item("c") }) } } });
    int changes = 0;
    auto subscription = installed.bar->changed().subscribe([&] { ++changes; });
    // Touches a and, inside a submenu, c. Redrawing both must reach the bar as a single notice, or
    // its subscribers would do their work several times for one report.
    installed.report(R"([{"id": "a", "enabled": true}, {"id": "c", "checked": true}])");
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(installed.find("c")->isOn());
}

struct ShortcutCase {
    const char* name;
    std::optional<std::string> key;
    std::vector<std::string> mods;
    std::optional<Shortcut> expected;
};

class Shortcuts : public ::testing::TestWithParam<ShortcutCase> { };

TEST_P(Shortcuts, ComeFromKeyAndMods)
{
    const ShortcutCase& c = GetParam();
    Cmd cmd { "x", "X", c.key, c.mods, false };
    // Checks the conversion by itself first, so a failure here can be told from one in handing the
    // shortcut to the menu item.
    EXPECT_EQ(cmd.shortcut(), c.expected);
    // The item carries the same shortcut, or none.
    Installed installed({ { "Make", { Entry::item(cmd) } } });
    auto item = installed.find("x");
    // Without a shortcut the modifiers are dropped too: "NoKey" has "cmd" in its list, but the
    // item's mask must be 0.
    EXPECT_EQ(item->keyEquivalent(), c.expected ? c.expected->key : "");
    EXPECT_EQ(item->modifierMask(), c.expected ? c.expected->modifiers : 0u);
}

// A key is a single character or a known name such as "delete"; "F5" is two characters and gives
// no shortcut. "é" counts as one character although it takes two bytes in UTF-8. Modifier names
// are compared with case, unknown ones are skipped and repeats add nothing, so "ctrl", "hyper",
// "opt", "ctrl" comes to control and option.
INSTANTIATE_TEST_SUITE_P(Keys, Shortcuts, ::testing::Values(
    ShortcutCase { "CmdShiftLetter", "o", { "cmd", "shift" }, Shortcut { "o", Modifier::command | Modifier::shift } },
    ShortcutCase { "BareKey", "k", {}, Shortcut { "k", 0 } },
    ShortcutCase { "CapitalCmdIgnored", "k", { "Cmd" }, Shortcut { "k", 0 } },
    ShortcutCase { "UnknownAndRepeatedMods", "x", { "ctrl", "hyper", "opt", "ctrl" }, Shortcut { "x", Modifier::control | Modifier::option } },
    ShortcutCase { "DeleteWithCmd", "delete", { "cmd" }, Shortcut { MenuKey::backspace, Modifier::command } },
    ShortcutCase { "NonAsciiCharacter", "é", { "cmd" }, Shortcut { "é", Modifier::command } },
    ShortcutCase { "NoKey", std::nullopt, { "cmd" }, std::nullopt },
    ShortcutCase { "EmptyKey", "", { "cmd" }, std::nullopt },
    ShortcutCase { "LongerTextIsNoKey", "F5", { "cmd" }, std::nullopt }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
