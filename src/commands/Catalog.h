#pragma once

// The command catalog that ships with the web interface (web/src/commands.json in the
// resources folder): every command the menu bar offers, grouped by menu name. Read once, all
// or nothing: a file with any fault gives the empty catalog.

#include "commands/Entry.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar {

class Catalog {
public:
    using Table = std::map<std::string, std::vector<Entry>>;

    // The catalog's place inside the resources folder.
    static constexpr const char* relativePath = "web/src/commands.json";

    // Decodes catalog text. On any fault: the empty table and the reason.
    struct Decoded {
        Table table;
        std::optional<std::string> error;
    };
    static Decoded decode(std::string_view text);

    // Reads the catalog of a resources folder. A missing folder or file gives the empty table
    // silently; a file that cannot be read or decoded gives the empty table and one line on
    // standard error naming the file and the reason.
    static Table load(const std::optional<std::filesystem::path>& resources);
    // The same, for the application's own resources folder.
    static Table load();

    // The application's catalog, loaded on first use (once, also when first used from
    // several threads) and kept for the life of the process.
    static const Table& entriesByMenu();
    // One menu's entries of a table; a name that is not there gives an empty list.
    static const std::vector<Entry>& entries(const Table& table, const std::string& menu);
};

} // namespace quillmar
