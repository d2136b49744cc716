#include "help/HelpMenuSearch.h"

#include "help/SearchText.h"

namespace quillmar {

HelpMenuResults HelpMenuSearch::find(const HelpSearch& help, std::string_view query, const std::vector<std::string>& menuItemTitles)
{
    HelpMenuResults results;
    auto words = splitWords(lowercased(query));
    if (words.empty())
        return results;
    results.topics = help.search(query, topicLimit);
    for (std::size_t i = 0; i < menuItemTitles.size(); ++i) {
        if (containsEveryWord(lowercased(menuItemTitles[i]), words))
            results.menuItems.push_back(i);
    }
    return results;
}

} // namespace quillmar
