#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmar {

// One command of the catalog: what a menu item runs.
struct Cmd {
    std::string id;
    std::string title;
    std::optional<std::string> key;
    std::vector<std::string> mods;
    bool native = false;

    bool operator==(const Cmd&) const = default;
};

} // namespace quillmar
