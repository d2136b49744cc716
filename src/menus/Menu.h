#pragma once

// A menu of the program's menu model: a title and an ordered list of items. Changes anywhere
// in a menu or below it are announced on its treeChanged(), which a menu bar renderer watches;
// update() groups many changes into one announcement. Main thread only.

#include "menus/MenuItem.h"
#include "platform/async/ChangeNotifier.h"
#include "platform/async/Observers.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmar {

class Menu : public std::enable_shared_from_this<Menu> {
public:
    static std::shared_ptr<Menu> create(std::string title);

    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;
    ~Menu();

    const std::string& title() const { return m_title; }
    void setTitle(std::string title);

    const std::vector<std::shared_ptr<MenuItem>>& items() const { return m_items; }
    std::optional<std::size_t> indexOf(const MenuItem& item) const;

    // An item belongs to one menu at a time: adding it takes it out of its old menu.
    void addItem(std::shared_ptr<MenuItem> item);
    void insertItem(std::shared_ptr<MenuItem> item, std::size_t index);
    void removeItem(const MenuItem& item);
    void removeItemAt(std::size_t index);

    // The item whose submenu this is, if any.
    MenuItem* supermenuItem() const { return m_supermenuItem; }

    // Called before the menu is shown (and by diagnostics) to bring its items up to date.
    void setRefreshDelegate(std::function<void(Menu&)> delegate) { m_refreshDelegate = std::move(delegate); }
    bool hasRefreshDelegate() const { return static_cast<bool>(m_refreshDelegate); }
    void refresh();

    // Told once per change, or once per update() group, of this menu or anything below it.
    ChangeNotifier& treeChanged() { return m_treeChanged; }
    // Runs `changes` and announces them as one change when it returns.
    void update(const std::function<void()>& changes);

    // Told whenever an item is added to any menu: the menu and the item's index.
    static Observers<Menu&, std::size_t>& itemAdded();

private:
    explicit Menu(std::string title);
    void noteTreeChange();

    friend class MenuItem;
    MenuItem* m_supermenuItem = nullptr;

    std::string m_title;
    std::vector<std::shared_ptr<MenuItem>> m_items;
    std::function<void(Menu&)> m_refreshDelegate;
    ChangeNotifier m_treeChanged;
    int m_updateDepth = 0;
    bool m_changedDuringUpdate = false;
};

} // namespace quillmar
