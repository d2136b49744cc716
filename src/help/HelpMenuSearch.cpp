/*
 * Answers a Help menu query with matching help topics and menu items, and adds the item that opens
 * the search.
 */
#include "help/HelpMenuSearch.h"

#include "help/SearchText.h"

namespace quillmar {

namespace {

constexpr const char* pathSeparator = " \u203a ";

// Walks the menus depth first and extends `path` at each submenu: items inside "Charts" under
// "Printer" get "Printer › Charts". Skipping a hidden holder leaves out everything below it.
// `words` must already be lowercase, because only the title is lowercased here.
void collect(const Menu& menu, const std::string& path, const std::vector<std::string>& words, std::vector<MenuItemMatch>& found)
{
    for (const auto& item : menu.items()) {
        if (item->isSeparator() || item->isHidden())
            continue;
        if (const auto& submenu = item->submenu()) {
            collect(*submenu, path.empty() ? item->title() : path + pathSeparator + item->title(), words, found);
            continue;
        }
        if (item->title().empty() || item->action() == HelpMenuSearch::searchAction)
            continue;
        if (containsEveryWord(lowercased(item->title()), words))
            found.push_back({ item, path });
    }
}

} // namespace

HelpMenuResults HelpMenuSearch::find(const HelpSearch& help, std::string_view query, const MenuBar* menuBar)
{
    HelpMenuResults results;
    auto words = splitWords(lowercased(query));
    // A query without words stops here, before the topic search and the menu walk, and gives empty
    // results.
    if (words.empty())
        return results;
    results.topics = help.search(query, topicLimit);
    if (menuBar)
        collect(*menuBar->mainMenu(), {}, words, results.menuItems);
    return results;
}

std::shared_ptr<MenuItem> HelpMenuSearch::addSearchItem(MenuBar& menuBar, std::function<void()> open)
{
    auto helpMenu = menuBar.helpMenu();
    if (!helpMenu)
        return nullptr;
    auto item = MenuItem::create(searchTitle, searchAction, std::move(open));
    item->setKeyEquivalent(searchKey, 0);
    helpMenu->insertItem(item, 0);
    return item;
}

} // namespace quillmar
