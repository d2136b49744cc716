/*
 * Checks how command-menu JSON becomes a table of menus, first from text in memory through
 * Catalog::decode, then from a file on disk through Catalog::load. The decoding cases are rows of
 * one parameterised test, pairing a JSON text with the table it must give or with a rejection.
 * decode hands its error back beside the table, whereas load returns a bare table, so the tests of
 * load capture stderr to see what it reports. The last test decodes the catalogue in the source
 * tree, so an edit that breaks that file fails here.
 */
#include "commands/Catalog.h"

#include "support/TestEnvironment.h"

#include <fstream>

#include <gtest/gtest.h>

using namespace quillmar;

namespace {

// The defaults stand for absent optional fields: no key, no modifiers, not native. A row that
// names just an id and a title therefore also asserts that the decoder leaves the rest at these
// values.
Entry item(std::string id, std::string title, std::optional<std::string> key = std::nullopt,
    std::vector<std::string> mods = {}, bool native = false)
{
    return Entry::item(Cmd { std::move(id), std::move(title), std::move(key), std::move(mods), native });
}

const Entry separator = Entry::separator();

struct CatalogCase {
    // Becomes the suffix of the test's name, so it must be unique among the rows and use only
    // letters, digits and underscores.
    const char* name;
    const char* text;
    Catalog::Table expected; // empty: the whole file is rejected (or holds no menus)
    // Tells the two meanings of an empty table apart: {"menus": []} is accepted and holds no
    // menus, while {} is rejected.
    bool rejected = false;
};

class CatalogDecoding : public ::testing::TestWithParam<CatalogCase> { };

TEST_P(CatalogDecoding, ClassifiesOrRejectsTheWholeFile)
{
    const CatalogCase& c = GetParam();
    Catalog::Decoded decoded = Catalog::decode(c.text);
    // Compared for rejected rows too, so a failed decode must not hand back the menus it had
    // already read. In IdWithoutTitle the menu "Ok" comes first and is well formed, yet the
    // expected table is empty.
    EXPECT_EQ(decoded.table, c.expected);
    // The reason is streamed so that an unexpected rejection explains itself; its wording is not
    // compared here.
    EXPECT_EQ(decoded.error.has_value(), c.rejected) << decoded.error.value_or("");
}

// Unknown keys are ignored and null counts as absent, which is fine for an optional field but
// rejects the file where "menus", a menu's name or its "items" is needed. A wrong type rejects it
// too, even in an "items" list without a "submenu" beside it: the lone [7] is still checked.
// InvalidUtf8 is an ordinary literal because a raw string would keep \xff as four plain
// characters.
INSTANTIATE_TEST_SUITE_P(Files, CatalogDecoding, ::testing::Values(
    CatalogCase { "EmptyMenus", R"({"menus": []})", {} },
    CatalogCase { "EmptyItems", R"({"menus": [{"menu": "File", "items": []}]})", { { "File", {} } } },
    CatalogCase { "AnyStringIsASeparator", R"({"menus": [{"menu": "M", "items": ["-", "---", ""]}]})",
        { { "M", { separator, separator, separator } } } },
    CatalogCase { "SubmenuWinsOverItem",
        R"({"menus": [{"menu": "M", "items": [{"submenu": "Sub", "items": ["-"], "id": "x", "title": "X"}]}]})",
        { { "M", { Entry::submenu("Sub", { separator }) } } } },
    CatalogCase { "LoneSubmenuKeyIsIgnored",
        R"({"menus": [{"menu": "M", "items": [{"id": "x", "title": "X", "submenu": "Sub"}]}]})",
        { { "M", { item("x", "X") } } } },
    CatalogCase { "AllFieldsAndUnknownKeys",
        R"({"version": 2, "menus": [{"menu": "M", "colour": "red", "items": [
            {"id": "a", "title": "A", "key": "k", "mods": ["cmd", "Cmd", "hyper"], "native": true, "note": 1}]}]})",
        { { "M", { item("a", "A", "k", { "cmd", "Cmd", "hyper" }, true) } } } },
    CatalogCase { "NullCountsAsAbsent",
        R"({"menus": [{"menu": "M", "items": [{"id": "a", "title": "A", "key": null, "mods": null, "native": null, "submenu": null, "items": null}]}]})",
        { { "M", { item("a", "A") } } } },
    CatalogCase { "DeepNestingAndRepeatedIds",
        R"({"menus": [{"menu": "M", "items": [{"id": "same", "title": "One"},
            {"submenu": "1", "items": [{"submenu": "2", "items": [{"submenu": "3", "items": [{"id": "same", "title": "Two"}]}]}]}]},
            {"menu": "N", "items": [{"id": "same", "title": "Three"}]}]})",
        { { "M", { item("same", "One"), Entry::submenu("1", { Entry::submenu("2", { Entry::submenu("3", { item("same", "Two") }) }) }) } },
            { "N", { item("same", "Three") } } } },
    CatalogCase { "RepeatedMenuNameKeepsTheFirst",
        R"({"menus": [{"menu": "M", "items": ["-"]}, {"menu": "M", "items": []}]})", { { "M", { separator } } } },
    CatalogCase { "IdWithoutTitle", R"({"menus": [{"menu": "Ok", "items": []}, {"menu": "M", "items": [{"id": "a"}]}]})", {}, true },
    CatalogCase { "NullEntry", R"({"menus": [{"menu": "M", "items": [null]}]})", {}, true },
    CatalogCase { "NumberEntry", R"({"menus": [{"menu": "M", "items": [3]}]})", {}, true },
    CatalogCase { "BooleanEntry", R"({"menus": [{"menu": "M", "items": [true]}]})", {}, true },
    CatalogCase { "NativeAsString", R"({"menus": [{"menu": "M", "items": [{"id": "a", "title": "A", "native": "true"}]}]})", {}, true },
    CatalogCase { "ModsAsString", R"({"menus": [{"menu": "M", "items": [{"id": "a", "title": "A", "mods": "cmd"}]}]})", {}, true },
    CatalogCase { "NumericId", R"({"menus": [{"menu": "M", "items": [{"id": 4, "title": "A"}]}]})", {}, true },
    CatalogCase { "BadEntryInALoneItemsList",
        R"({"menus": [{"menu": "M", "items": [{"id": "a", "title": "A", "items": [7]}]}]})", {}, true },
    CatalogCase { "BadEntryDeepInASubmenu",
        R"({"menus": [{"menu": "M", "items": [{"submenu": "S", "items": [{"submenu": "T", "items": [{"title": "x"}]}]}]}]})", {}, true },
    CatalogCase { "MenusMissing", R"({})", {}, true },
    CatalogCase { "MenusNull", R"({"menus": null})", {}, true },
    CatalogCase { "MenuNameNull", R"({"menus": [{"menu": null, "items": []}]})", {}, true },
    CatalogCase { "ItemsMissing", R"({"menus": [{"menu": "M"}]})", {}, true },
    CatalogCase { "TopLevelArray", R"([])", {}, true },
    CatalogCase { "NotJson", "{\"menus\": [", {}, true },
    CatalogCase { "EmptyText", "", {}, true },
    CatalogCase { "InvalidUtf8", "{\"menus\": [{\"menu\": \"\xff\", \"items\": []}]}", {}, true }),
    [](const auto& info) { return std::string(info.param.name); });

class CatalogFile : public ::testing::Test {
protected:
    std::filesystem::path resources = quillmar::testing::makeTemporaryFolder("catalog");

    // The folders come first because an ofstream does not create them and would fail without a
    // word. The stream is a temporary, so it is flushed and closed when its statement ends, before
    // load reads the file.
    void write(const std::string& text)
    {
        std::filesystem::create_directories(resources / "web/src");
        std::ofstream(resources / Catalog::relativePath) << text;
    }
};

TEST_F(CatalogFile, MissingFileOrFolderIsSilentlyEmpty)
{
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(Catalog::load(resources).empty());
    EXPECT_TRUE(Catalog::load(std::nullopt).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(CatalogFile, BadFileIsEmptyWithOneLineNamingFileAndReason)
{
    // Valid JSON that breaks a rule of the catalogue, so the failure comes from the entry's
    // missing title and not from the parser.
    write(R"({"menus": [{"menu": "M", "items": [{"id": "a"}]}]})");
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(Catalog::load(resources).empty());
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find((resources / Catalog::relativePath).string()), std::string::npos) << said;
    EXPECT_NE(said.find("a command needs an id and a title"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

TEST_F(CatalogFile, GoodFileLoads)
{
    write(R"({"menus": [{"menu": "Make", "items": [{"id": "make.start", "title": "Start", "key": "p", "mods": ["cmd"]}]}]})");
    Catalog::Table table = Catalog::load(resources);
    EXPECT_EQ(Catalog::entries(table, "Make"), std::vector<Entry> { item("make.start", "Start", "p", { "cmd" }) });
    // Asking for a menu the table lacks gives an empty list, so callers need no separate check
    // that the menu exists.
    EXPECT_TRUE(Catalog::entries(table, "Printer").empty());
}

TEST(BundledCatalog, LoadsWithItsMenus)
{
    std::ifstream in(std::string(QUILLMAR_SOURCE_DIR) + "/web/src/commands.json");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. If the file cannot be opened the text is empty, which decode rejects, so the
    // assertion below catches that as well.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Catalog::Decoded decoded = Catalog::decode(text);
    ASSERT_FALSE(decoded.error) << *decoded.error;
    // A menu that is missing and one that has no entries both fail here, since entries returns an
    // empty list for either.
    for (const char* menu : { "App", "File", "Edit", "View", "Make", "Printer", "Help" })
        EXPECT_FALSE(Catalog::entries(decoded.table, menu).empty()) << menu;
}

} // namespace
