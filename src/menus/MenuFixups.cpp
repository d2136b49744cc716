/*
 * Finds target items by their action in the Help and Edit menus and hides them, at a few set
 * delays and again whenever an item is added. Each item is recorded, hidden and then watched
 * through its change notifier, and a later showing is undone in a posted task.
 */
#include "menus/MenuFixups.h"

#include "platform/async/MainContext.h"

#include <algorithm>

namespace quillmar {

namespace {

constexpr std::string_view editMenuTitle = "Edit";

// The whole string must match, colon included: "delete:" is a target, "delete" is not.
bool isTargetAction(const std::string& action)
{
    return std::find(MenuFixups::targetActions.begin(), MenuFixups::targetActions.end(), action) != MenuFixups::targetActions.end();
}

} // namespace

std::shared_ptr<MenuFixups> MenuFixups::create(std::shared_ptr<MenuBar> bar)
{
    return std::shared_ptr<MenuFixups>(new MenuFixups(std::move(bar)));
}

MenuFixups::MenuFixups(std::shared_ptr<MenuBar> bar)
    : m_bar(bar)
{
}

void MenuFixups::install()
{
    // Timers and the watch hold only a weak reference, so a pending run does nothing once this
    // object is gone. This needs shared ownership, which create() provides.
    std::weak_ptr<MenuFixups> weak = weak_from_this();
    auto run = [weak] {
        if (auto self = weak.lock())
            self->hideStandardMenuItems();
    };
    for (auto delay : runTimes)
        postToMainContextAfter(delay, run);
    m_itemAddedWatch = Menu::itemAdded().subscribe([run](Menu&, std::size_t) { run(); });
}

std::vector<std::shared_ptr<Menu>> MenuFixups::menusToExamine() const
{
    std::vector<std::shared_ptr<Menu>> menus;
    auto bar = m_bar.lock();
    if (!bar)
        return menus;
    auto add = [&](const std::shared_ptr<Menu>& menu) {
        if (menu && std::find(menus.begin(), menus.end(), menu) == menus.end())
            menus.push_back(menu);
    };
    add(bar->helpMenu());
    for (const auto& item : bar->mainMenu()->items()) {
        // Other menus are passed over, so a "toggleSidebar:" item under "View" stays visible.
        const auto& submenu = item->submenu();
        if (submenu && (item->title() == editMenuTitle || submenu->title() == editMenuTitle))
            add(submenu);
    }
    return menus;
}

void MenuFixups::hideStandardMenuItems()
{
    for (const auto& menu : menusToExamine()) {
        // A copy: hiding an item tells observers, which may change the menu.
        auto items = menu->items();
        for (const auto& item : items) {
            if (item->action().empty() || !isTargetAction(item->action()))
                continue;
            if (m_hiddenStandardItems.contains(item))
                continue;
            hideAndWatch(item);
        }
    }
}

void MenuFixups::hideAndWatch(const std::shared_ptr<MenuItem>& item)
{
    // Recorded before hiding, because setHidden tells observers at once; if one adds an item, the
    // nested pass skips this one.
    m_hiddenStandardItems.insert(item);
    item->setHidden(true);
    std::weak_ptr<MenuItem> weak = item;
    m_hiddenItemWatches.push_back(item->changed().subscribe([weak] {
        auto watched = weak.lock();
        if (!watched || watched->isHidden())
            return;
        // Not from inside the change that showed it: its author may still be at work on it.
        postToMainContext([weak] {
            // This announces a change too, but the watch then finds the item hidden and stops.
            if (auto again = weak.lock())
                again->setHidden(true);
        });
    }));
}

} // namespace quillmar
