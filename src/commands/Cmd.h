#pragma once

#include "menus/MenuItem.h"

#include <optional>
#include <string>
#include <vector>

namespace quillmar {

// A keyboard shortcut: a key equivalent (one character, or MenuKey::backspace) and modifiers.
struct Shortcut {
    std::string key;
    ModifierMask modifiers = 0;

    bool operator==(const Shortcut&) const = default;
};

// One command of the catalog: what a menu item runs.
struct Cmd {
    std::string id;
    std::string title;
    std::optional<std::string> key;
    std::vector<std::string> mods;
    bool native = false;

    // The shortcut of `key` and `mods`: "cmd", "shift", "opt" and "ctrl" (exactly so) add
    // their modifier, other names nothing; no modifiers means the bare key. "delete" is the
    // Delete (backspace) key; any other key must be one character, or there is no shortcut.
    std::optional<Shortcut> shortcut() const;

    bool operator==(const Cmd&) const = default;
};

} // namespace quillmar
