/*
 * Keeps a menu's items, their links back to the menu, and the announcements of changes. Every
 * change ends in noteTreeChange(), which notifies this menu and then climbs through the supermenu
 * item to the menus above. Inside update() it only sets a flag, and the outermost update()
 * announces once at the end.
 */
#include "menus/Menu.h"

#include <algorithm>

namespace quillmar {

std::shared_ptr<Menu> Menu::create(std::string title)
{
    return std::shared_ptr<Menu>(new Menu(std::move(title)));
}

Menu::Menu(std::string title)
    : m_title(std::move(title))
{
}

Menu::~Menu()
{
    // Items are shared and may outlive the menu, so their pointer to it must not be left behind.
    for (auto& item : m_items)
        item->m_menu = nullptr;
}

Observers<Menu&, std::size_t>& Menu::itemAdded()
{
    static Observers<Menu&, std::size_t> observers;
    return observers;
}

void Menu::setTitle(std::string title)
{
    if (title == m_title)
        return;
    m_title = std::move(title);
    noteTreeChange();
}

std::optional<std::size_t> Menu::indexOf(const MenuItem& item) const
{
    auto found = std::find_if(m_items.begin(), m_items.end(), [&](const auto& entry) { return entry.get() == &item; });
    if (found == m_items.end())
        return std::nullopt;
    return static_cast<std::size_t>(found - m_items.begin());
}

void Menu::addItem(std::shared_ptr<MenuItem> item)
{
    insertItem(std::move(item), m_items.size());
}

void Menu::insertItem(std::shared_ptr<MenuItem> item, std::size_t index)
{
    if (!item)
        return;
    if (item->m_menu) {
        // Moving within this menu: the index counts the list without the item.
        item->m_menu->removeItem(*item);
    }
    // Limited only after the removal, which may have shortened this list: moving A in A, B, C to
    // index 3 leaves two items, so the index becomes 2, the end.
    index = std::min(index, m_items.size());
    item->m_menu = this;
    m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(index), item);
    noteTreeChange();
    itemAdded().notify(*this, index);
}

void Menu::removeItem(const MenuItem& item)
{
    if (auto index = indexOf(item))
        removeItemAt(*index);
}

void Menu::removeItemAt(std::size_t index)
{
    if (index >= m_items.size())
        return;
    // Holds the item past the erase, which may drop the last other reference, so its menu pointer
    // can still be cleared.
    auto item = m_items[index];
    m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(index));
    item->m_menu = nullptr;
    noteTreeChange();
}

void Menu::refresh()
{
    if (m_refreshDelegate) {
        // Runs a copy, so the delegate may replace itself on the menu while it runs.
        auto delegate = m_refreshDelegate;
        delegate(*this);
    }
}

void Menu::update(const std::function<void()>& changes)
{
    // Keeps the menu alive even if `changes` drops the last other reference to it.
    auto self = shared_from_this();
    ++m_updateDepth;
    try {
        changes();
    } catch (...) {
        --m_updateDepth;
        throw;
    }
    if (--m_updateDepth == 0 && m_changedDuringUpdate) {
        m_changedDuringUpdate = false;
        noteTreeChange();
    }
}

void Menu::noteTreeChange()
{
    if (m_updateDepth > 0) {
        m_changedDuringUpdate = true;
        return;
    }
    m_treeChanged.notify();
    // Each menu above applies its own update() depth, so a group open there holds the announcement
    // back at that level.
    if (m_supermenuItem && m_supermenuItem->m_menu)
        m_supermenuItem->m_menu->noteTreeChange();
}

} // namespace quillmar
