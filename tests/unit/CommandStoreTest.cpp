/*
 * Checks the path from a JSON report of command states to the table that a store holds.
 * CommandStore::tableFromReport builds a table without needing a store, so its rules are tested by
 * comparing tables. setState then puts such a table in place of the old one and notifies the
 * subscribers of changed(), without merging the two or comparing them first.
 */
#include "commands/CommandStore.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace quillmar;
using nlohmann::json;

namespace {

// checked has three values: nullopt for a report that says nothing usable, and true or false for
// one that does.
CommandState state(bool enabled, std::optional<bool> checked = std::nullopt, std::optional<std::string> title = std::nullopt)
{
    return CommandState { enabled, checked, std::move(title) };
}

TEST(CommandStore, ReadsAReportByItsRules)
{
    json report = json::parse(R"([
        {"id": "file.open", "enabled": true, "checked": true, "title": "Open…"},
        {"enabled": true},
        {"id": 7, "enabled": true},
        {},
        {"id": "only.id"},
        {"id": "string.enabled", "enabled": "true"},
        {"id": "unchecked", "enabled": true, "checked": false},
        {"id": "empty.title", "title": ""},
        {"id": "null.title", "title": null, "checked": null, "enabled": null},
        {"id": "wrong.types", "enabled": 1, "checked": "yes", "title": 5},
        {"id": "twice", "enabled": true, "title": "first"},
        {"id": "extra", "enabled": true, "shortcut": "cmd+k"},
        {"id": "twice", "checked": true}
    ])");
    // Thirteen elements give nine rows: three have no string id and are dropped, and "twice" fills
    // one row. A field of the wrong type counts as absent, so "true" and 1 both leave enabled at
    // false, but an empty title is kept as an empty string.
    CommandStore::StateTable expected {
        { "file.open", state(true, true, "Open…") },
        { "only.id", state(false) },
        { "string.enabled", state(false) },
        { "unchecked", state(true, false) },
        { "empty.title", state(false, std::nullopt, "") },
        { "null.title", state(false) },
        { "wrong.types", state(false) },
        { "twice", state(false, true) }, // the last one wins, whole
        { "extra", state(true) },
    };
    EXPECT_EQ(CommandStore::tableFromReport(report), expected);
}

TEST(CommandStore, ElementsThatAreNotObjectsAreSkipped)
{
    json report = json::parse(R"(["file.open", 3, null, [{"id": "nested"}], {"id": "kept", "enabled": true}])");
    EXPECT_EQ(CommandStore::tableFromReport(report), (CommandStore::StateTable { { "kept", state(true) } }));
    // A report that is an object instead of an array gives an empty table, even if it looks like a
    // single element.
    EXPECT_TRUE(CommandStore::tableFromReport(json::object({ { "id", "x" } })).empty());
}

TEST(CommandStore, EachReportReplacesTheWholeTableAndNotifies)
{
    CommandStore store;
    int notified = 0;
    auto subscription = store.changed().subscribe([&] { ++notified; });

    store.setState(CommandStore::tableFromReport(json::parse(R"([{"id": "a", "enabled": true}, {"id": "b", "enabled": true}])")));
    EXPECT_EQ(store.state().size(), 2u);
    EXPECT_EQ(notified, 1);

    // A report that omits "a" leaves it without a state.
    store.setState(CommandStore::tableFromReport(json::parse(R"([{"id": "b", "enabled": true}])")));
    EXPECT_EQ(store.state(), (CommandStore::StateTable { { "b", state(true) } }));
    EXPECT_EQ(notified, 2);

    // The same report again still notifies.
    store.setState(CommandStore::tableFromReport(json::parse(R"([{"id": "b", "enabled": true}])")));
    EXPECT_EQ(notified, 3);

    // An empty report is handled like any other: it clears the table and notifies.
    store.setState(CommandStore::tableFromReport(json::array()));
    EXPECT_TRUE(store.state().empty());
    EXPECT_EQ(notified, 4);
}

} // namespace
