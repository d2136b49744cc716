#pragma once

// The menu bar as the program sees it: the main menu, whose items each open one top-level
// menu, and which of those menus is the Help menu. A renderer draws it and redraws it after
// every announced change.

#include "menus/Menu.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillmar {

class MenuBar {
public:
    static std::shared_ptr<MenuBar> create();

    const std::shared_ptr<Menu>& mainMenu() const { return m_mainMenu; }

    // The Help menu, if one is set.
    const std::shared_ptr<Menu>& helpMenu() const { return m_helpMenu; }
    void setHelpMenu(std::shared_ptr<Menu> menu) { m_helpMenu = std::move(menu); }

    // Adds a top-level menu at the end or at `index` of the main menu and returns it.
    std::shared_ptr<Menu> addMenu(std::string title);
    std::shared_ptr<Menu> insertMenu(std::string title, std::size_t index);

    // The first top-level menu with exactly this title, or nothing.
    std::shared_ptr<Menu> menuTitled(std::string_view title) const;

    // Every item below `menu`, depth first in menu order, submenus after their item; depth 1
    // for the menu's own items. Hidden items are visited too.
    static void forEachItem(const Menu& menu, const std::function<void(MenuItem&, int depth)>& visit, int depth = 1);

    // Changes anywhere in the bar, and a group of changes announced once.
    ChangeNotifier& changed() { return m_mainMenu->treeChanged(); }
    void update(const std::function<void()>& changes) { m_mainMenu->update(changes); }

private:
    MenuBar();

    std::shared_ptr<Menu> m_mainMenu;
    std::shared_ptr<Menu> m_helpMenu;
};

} // namespace quillmar
