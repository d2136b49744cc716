/*
 * Turns the catalog's JSON text into a table of menu entries. Text passes from load to decode,
 * then to decodeFile, which walks the menus and hands each item list to classifyAll; that and
 * classify call each other for nested submenus. A broken rule throws a Fault carrying the path
 * built up on the way down, and decode turns it into the reason beside an empty table, so no
 * partly decoded menus escape. The shared table is made from the application's resources folder on
 * first use.
 */
#include "commands/Catalog.h"

#include "platform/system/Resources.h"

#include <fstream>
#include <iostream>
#include <mutex>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

namespace quillmar {

namespace {

using nlohmann::json;

// A fault in the file, with where it was found ("menus[1].items[3]").
struct Fault {
    std::string where;
    std::string what;
};

// A key that is absent or JSON null counts as absent.
const json* present(const json& object, const char* key)
{
    // The returned pointer refers into the parsed document, so it may be used only while that
    // document lives.
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return nullptr;
    return &*found;
}

// Leaves `out` untouched when the key is absent, so the caller's empty optional keeps meaning "not
// given". A value of another type rejects the whole file.
void optionalString(const json& object, const char* key, const std::string& where, std::optional<std::string>& out)
{
    if (const json* value = present(object, key)) {
        if (!value->is_string())
            throw Fault { where, std::string("\"") + key + "\" must be a string" };
        out = value->get<std::string>();
    }
}

std::vector<Entry> classifyAll(const json& items, const std::string& where);

// Decides the kind of one entry. Every known field is type-checked before the choice, so a wrong
// type is a fault even in a field the chosen kind does not use.
Entry classify(const json& value, const std::string& where)
{
    // Any string makes a separator; its text is not looked at.
    if (value.is_string())
        return Entry::separator();
    if (!value.is_object())
        throw Fault { where, "an entry must be a string or an object" };

    std::optional<std::string> id, title, key, submenu;
    optionalString(value, "id", where, id);
    optionalString(value, "title", where, title);
    optionalString(value, "key", where, key);
    optionalString(value, "submenu", where, submenu);

    std::vector<std::string> mods;
    if (const json* list = present(value, "mods")) {
        if (!list->is_array())
            throw Fault { where, "\"mods\" must be an array of strings" };
        for (const auto& mod : *list) {
            if (!mod.is_string())
                throw Fault { where, "\"mods\" must be an array of strings" };
            mods.push_back(mod.get<std::string>());
        }
    }
    bool native = false;
    if (const json* flag = present(value, "native")) {
        if (!flag->is_boolean())
            throw Fault { where, "\"native\" must be true or false" };
        native = flag->get<bool>();
    }
    std::optional<std::vector<Entry>> items;
    if (const json* list = present(value, "items")) {
        if (!list->is_array())
            throw Fault { where, "\"items\" must be an array" };
        // Recursion for a submenu's rows, with the path extended: a fault in the first row under
        // "menus[1].items[3]" is reported at "menus[1].items[3].items[0]".
        items = classifyAll(*list, where + ".items");
    }

    // The submenu test comes first, so an entry that has submenu, items, id and title becomes a
    // submenu. With only one of submenu and items, the entry must still pass as a command, so
    // {"submenu": "Export"} alone ends in the fault below.
    if (submenu && items)
        return Entry::submenu(std::move(*submenu), std::move(*items));
    if (id && title)
        return Entry::item(Cmd { std::move(*id), std::move(*title), std::move(key), std::move(mods), native });
    throw Fault { where, "a command needs an id and a title" };
}

std::vector<Entry> classifyAll(const json& items, const std::string& where)
{
    std::vector<Entry> entries;
    entries.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        entries.push_back(classify(items[i], where + "[" + std::to_string(i) + "]"));
    return entries;
}

Catalog::Table decodeFile(const json& file)
{
    if (!file.is_object())
        throw Fault { "the file", "must be a JSON object" };
    const json* menus = present(file, "menus");
    if (!menus)
        throw Fault { "the file", "has no \"menus\"" };
    if (!menus->is_array())
        throw Fault { "\"menus\"", "must be an array" };

    Catalog::Table table;
    for (std::size_t i = 0; i < menus->size(); ++i) {
        const json& menu = (*menus)[i];
        std::string where = "menus[" + std::to_string(i) + "]";
        if (!menu.is_object())
            throw Fault { where, "a menu must be an object" };
        const json* name = present(menu, "menu");
        if (!name || !name->is_string())
            throw Fault { where, "a menu needs a \"menu\" name string" };
        const json* items = present(menu, "items");
        if (!items || !items->is_array())
            throw Fault { where, "a menu needs an \"items\" array" };
        // Decoded before the name is looked up in the table, so a fault in the list of a repeated
        // menu name still rejects the file, although that list would not have been kept.
        auto entries = classifyAll(*items, where + ".items");
        // A name given twice keeps its first list.
        table.try_emplace(name->get<std::string>(), std::move(entries));
    }
    return table;
}

} // namespace

Catalog::Decoded Catalog::decode(std::string_view text)
{
    json file;
    // Syntax errors come from the JSON library as its own exceptions, and broken catalog rules as
    // Fault; two try blocks give each its own wording.
    try {
        file = json::parse(text);
    } catch (const json::exception& error) {
        return { {}, std::string("not valid JSON: ") + error.what() };
    }
    try {
        return { decodeFile(file), std::nullopt };
    } catch (const Fault& fault) {
        return { {}, fault.where + ": " + fault.what };
    }
}

Catalog::Table Catalog::load(const std::optional<std::filesystem::path>& resources)
{
    if (!resources)
        return {};
    std::filesystem::path path = *resources / relativePath;
    std::error_code error;
    // The error_code overload does not throw: a path that cannot be examined gives false and is
    // treated like a missing file.
    if (!std::filesystem::exists(path, error))
        return {};

    auto complain = [&](const std::string& reason) {
        std::cerr << "Quillmar: the command catalog " << path.string() << " is not used: " << reason << std::endl;
    };
    std::ifstream in(path, std::ios::binary);
    std::string text;
    if (in)
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A failed open sets the fail state without end-of-file, which is what this test catches. An
    // empty file that opens gets past it and is reported by decode as invalid JSON.
    if (!in && !in.eof()) {
        complain("it cannot be read");
        return {};
    }
    Decoded decoded = decode(text);
    if (decoded.error)
        complain(*decoded.error);
    // After a fault the table is already empty, so both outcomes share this return. The explicit
    // move is needed because a member of a local is not moved by itself.
    return std::move(decoded.table);
}

Catalog::Table Catalog::load()
{
    return load(resourcesFolder());
}

const Catalog::Table& Catalog::entriesByMenu()
{
    static const Table table = load();
    return table;
}

const std::vector<Entry>& Catalog::entries(const Table& table, const std::string& menu)
{
    // Static because the function returns a reference, which must stay valid after the call when
    // the menu is not found. A reference to a found list lives only as long as `table` does.
    static const std::vector<Entry> none;
    auto found = table.find(menu);
    return found == table.end() ? none : found->second;
}

} // namespace quillmar
