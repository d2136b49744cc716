#pragma once

// What the Help menu's search lists for a query: the best help topics, then the menu items
// whose titles hold every word of the query.

#include "help/HelpSearch.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar {

struct HelpMenuResults {
    std::vector<HelpTopic> topics;
    // Positions in the list of menu item titles it was given, in that order.
    std::vector<std::size_t> menuItems;
};

class HelpMenuSearch {
public:
    static constexpr std::size_t topicLimit = 10;

    static HelpMenuResults find(const HelpSearch& help, std::string_view query, const std::vector<std::string>& menuItemTitles);
};

} // namespace quillmar
