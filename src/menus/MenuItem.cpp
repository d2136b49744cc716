/*
 * Builds menu items and passes their changes on. The setters here return early when the value is
 * unchanged; otherwise they store it and call noteChange, which tells the item's observers and
 * then the menu holding it. An item shares ownership of its submenu, while the submenu points back
 * with a plain pointer that has to be cleared by hand.
 */
#include "menus/MenuItem.h"

#include "menus/Menu.h"

namespace quillmar {

std::shared_ptr<MenuItem> MenuItem::create(std::string title, std::string action, std::function<void()> handler)
{
    auto item = std::shared_ptr<MenuItem>(new MenuItem);
    item->m_title = std::move(title);
    item->m_action = std::move(action);
    item->m_handler = std::move(handler);
    return item;
}

std::shared_ptr<MenuItem> MenuItem::separator()
{
    auto item = std::shared_ptr<MenuItem>(new MenuItem);
    item->m_separator = true;
    return item;
}

std::shared_ptr<MenuItem> MenuItem::withSubmenu(std::string title, std::shared_ptr<Menu> submenu)
{
    // Must come before the title is moved into the item below.
    if (submenu && submenu->title().empty())
        submenu->setTitle(title);
    auto item = create(std::move(title));
    item->setSubmenu(std::move(submenu));
    return item;
}

MenuItem::~MenuItem()
{
    // The submenu may outlive this item, so its back pointer must not dangle. If another item has
    // taken the submenu since, the pointer is that item's and stays.
    if (m_submenu && m_submenu->m_supermenuItem == this)
        m_submenu->m_supermenuItem = nullptr;
}

void MenuItem::noteChange()
{
    m_changed.notify();
    if (m_menu)
        m_menu->noteTreeChange();
}

void MenuItem::setTitle(std::string title)
{
    if (title == m_title)
        return;
    m_title = std::move(title);
    noteChange();
}

void MenuItem::setAction(std::string action)
{
    if (action == m_action)
        return;
    m_action = std::move(action);
    noteChange();
}

void MenuItem::setSubmenu(std::shared_ptr<Menu> submenu)
{
    if (submenu == m_submenu)
        return;
    if (m_submenu && m_submenu->m_supermenuItem == this)
        m_submenu->m_supermenuItem = nullptr;
    // A submenu given to a second item points back to the second, though the first still holds it.
    m_submenu = std::move(submenu);
    if (m_submenu)
        m_submenu->m_supermenuItem = this;
    noteChange();
}

void MenuItem::setHidden(bool hidden)
{
    if (hidden == m_hidden)
        return;
    m_hidden = hidden;
    noteChange();
}

void MenuItem::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    noteChange();
}

void MenuItem::setCheckable(bool checkable)
{
    if (checkable == m_checkable)
        return;
    m_checkable = checkable;
    noteChange();
}

void MenuItem::setOn(bool on)
{
    if (on == m_on)
        return;
    m_on = on;
    noteChange();
}

void MenuItem::setKeyEquivalent(std::string key, ModifierMask modifiers)
{
    // Done before the comparison, so an empty key with command set counts as no change on an item
    // without a shortcut.
    if (key.empty())
        modifiers = 0;
    if (key == m_key && modifiers == m_modifiers)
        return;
    m_key = std::move(key);
    m_modifiers = modifiers;
    noteChange();
}

bool MenuItem::perform()
{
    // Being hidden does not matter here: a hidden item that is enabled still runs.
    if (!m_enabled || m_separator || !m_handler)
        return false;
    // The handler may change or drop this item: keep it alive and call a copy.
    auto self = shared_from_this();
    auto handler = m_handler;
    handler();
    return true;
}

} // namespace quillmar
