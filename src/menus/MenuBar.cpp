/*
 * Builds the main menu and its top-level menus, finds a menu by title and walks items recursively;
 * changes go through the Menu methods, which announce them.
 */
#include "menus/MenuBar.h"

namespace quillmar {

std::shared_ptr<MenuBar> MenuBar::create()
{
    return std::shared_ptr<MenuBar>(new MenuBar);
}

MenuBar::MenuBar()
    : m_mainMenu(Menu::create("Main Menu"))
{
}

std::shared_ptr<Menu> MenuBar::addMenu(std::string title)
{
    return insertMenu(std::move(title), m_mainMenu->items().size());
}

std::shared_ptr<Menu> MenuBar::insertMenu(std::string title, std::size_t index)
{
    // The menu gets a copy because the title is moved into its item on the next line.
    auto menu = Menu::create(title);
    m_mainMenu->insertItem(MenuItem::withSubmenu(std::move(title), menu), index);
    return menu;
}

std::shared_ptr<Menu> MenuBar::menuTitled(std::string_view title) const
{
    for (const auto& item : m_mainMenu->items()) {
        // Compares the submenu's own title, not the item's.
        if (item->submenu() && item->submenu()->title() == title)
            return item->submenu();
    }
    return nullptr;
}

void MenuBar::forEachItem(const Menu& menu, const std::function<void(MenuItem&, int depth)>& visit, int depth)
{
    // A copy: the visitor may change the menu.
    auto items = menu.items();
    for (const auto& item : items) {
        visit(*item, depth);
        // Looked up after the visit, so a submenu the visitor has just changed is walked in its
        // new state.
        if (item->submenu())
            forEachItem(*item->submenu(), visit, depth + 1);
    }
}

} // namespace quillmar
