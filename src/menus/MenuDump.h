#pragma once

// The text of the menu dump, a diagnostic record of the menu bar: the pieces that describe
// menus, the Help menu and the Edit menu's Delete items, and the atomic write of the result.
//
// A menu tree looks like this ("[…]" a top-level menu, two spaces of indent per level):
//
//   [File]
//     Upload G-code…  [⌘O]  (greyed)
//     ---
//     Temperature Chart
//       Last 2 Minutes  (checked)
//
// Hidden items are left out with everything below them; levels below the fourth are cut.

#include "menus/MenuBar.h"
#include "platform/async/Task.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quillmar {

class MenuDump {
public:
    static constexpr int deepestLevel = 4;

    // Brings every menu up to date as before it is shown (each top-level menu's refresh
    // delegate, then one announced change), then pauses 0.3 s so that observers catch up.
    // Returns at once when there is no bar.
    static Task<void> refreshMenus(std::shared_ptr<MenuBar> bar);

    // Every top-level menu that has a submenu, as "[title]" and its items; "(no main menu)"
    // without a bar.
    static std::string menuTreeText(const MenuBar* bar);
    // The visible items of `menu` at `depth`, appended to `text`.
    static void menuItemLines(const Menu& menu, int depth, std::string& text);
    // The item's shortcut in the desktop's sign notation: ⌃⌥⇧⌘ in that order, then the key in
    // upper case (⌫ for Delete); empty when the item has none.
    static std::string shortcutText(const MenuItem& item);

    // One line per item of the Help menu, hidden ones too: title, class, action, hidden.
    static std::string helpItemLines(const MenuBar* bar);
    // Whether a Help menu is set, its title and how many help topics are searched.
    static std::string helpMenuLine(const MenuBar* bar, std::size_t topicCount);
    // The visible direct items titled "Delete" in the first top-level menu titled "Edit".
    static std::size_t visibleDeleteItems(const MenuBar* bar);

    // Writes `text` to `path` through a temporary file in the same folder, so that the path
    // holds either its old content or all of the new; the reason when it fails.
    static std::optional<std::string> writeAtomically(const std::filesystem::path& path, const std::string& text);
};

} // namespace quillmar
