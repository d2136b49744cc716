#pragma once

// What the Help menu's search lists for a query: the best help topics, then the menu items
// whose titles hold every word of the query.

#include "help/HelpSearch.h"
#include "menus/MenuBar.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar {

struct MenuItemMatch {
    std::shared_ptr<MenuItem> item;
    std::string menuPath; // the menus that lead to it, e.g. "Printer › Temperature Chart"
};

struct HelpMenuResults {
    std::vector<HelpTopic> topics;
    std::vector<MenuItemMatch> menuItems;
};

class HelpMenuSearch {
public:
    static constexpr std::size_t topicLimit = 10;
    // The action of the item that opens the search; it never lists itself.
    static constexpr const char* searchAction = "searchHelp:";
    static constexpr const char* searchTitle = "Search Help…";
    static constexpr const char* searchKey = "F1";

    // Puts the item that opens the search first in the bar's Help menu; returns it, or nothing
    // when the bar has no Help menu.
    static std::shared_ptr<MenuItem> addSearchItem(MenuBar& menuBar, std::function<void()> open);

    // Menu items are those the bar shows: hidden ones, those in hidden menus, separators and
    // submenu holders are left out. Disabled ones are listed; the caller shows them as such.
    static HelpMenuResults find(const HelpSearch& help, std::string_view query, const MenuBar* menuBar);
};

} // namespace quillmar
