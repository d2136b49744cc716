#pragma once

#include "commands/Cmd.h"

#include <string>
#include <vector>

namespace quillmar {

// One row of a catalog menu: a command, a submenu with rows of its own, or a separator line.
struct Entry {
    enum class Kind { item, submenu, separator };

    Kind kind = Kind::separator;
    Cmd cmd;                    // item
    std::string title;          // submenu
    std::vector<Entry> entries; // submenu

    static Entry item(Cmd cmd) { return Entry { Kind::item, std::move(cmd), {}, {} }; }
    static Entry submenu(std::string title, std::vector<Entry> entries)
    {
        return Entry { Kind::submenu, {}, std::move(title), std::move(entries) };
    }
    static Entry separator() { return Entry {}; }

    bool operator==(const Entry&) const = default;
};

} // namespace quillmar
