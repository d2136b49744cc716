#pragma once

// Keeps three standard items out of the Help and Edit menus: the help-book item (the catalog
// brings its own help items), the sidebar toggle and the standard Delete (the catalog's Edit
// menu has a Delete of its own). The menus looked at are the bar's Help menu and every
// top-level menu whose item or own title is "Edit"; only their direct items are touched.
//
// An item, once hidden, is watched for as long as the process runs: whoever shows it again
// sees it hidden again on the next turn of the main context. Main thread only.

#include "menus/MenuBar.h"
#include "platform/async/ChangeNotifier.h"
#include "platform/async/Observers.h"

#include <array>
#include <chrono>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

namespace quillmar {

class MenuFixups : public std::enable_shared_from_this<MenuFixups> {
public:
    // The actions of the items kept hidden.
    static constexpr std::array<std::string_view, 3> targetActions { "showHelp:", "toggleSidebar:", "delete:" };
    // When the fix-up runs after install(); the desktop may add its items a while after launch.
    static constexpr std::array<std::chrono::milliseconds, 4> runTimes {
        std::chrono::milliseconds(0), std::chrono::milliseconds(300), std::chrono::milliseconds(1000), std::chrono::milliseconds(3000)
    };

    static std::shared_ptr<MenuFixups> create(std::shared_ptr<MenuBar> bar);

    // Runs hideStandardMenuItems at each of runTimes from now, and each time an item is added
    // to any menu. The item-added watch lasts as long as this object.
    void install();

    // Hides the target items not handled before and starts watching them; items handled
    // before are left alone. Does nothing when the bar has no Help or Edit menu.
    void hideStandardMenuItems();

    // The items hidden and watched so far: only ever more.
    const std::set<std::shared_ptr<MenuItem>>& hiddenStandardItems() const { return m_hiddenStandardItems; }

private:
    explicit MenuFixups(std::shared_ptr<MenuBar> bar);

    // The Help menu, then the Edit menus in menu-bar order; a menu found twice is given once.
    std::vector<std::shared_ptr<Menu>> menusToExamine() const;
    void hideAndWatch(const std::shared_ptr<MenuItem>& item);

    std::weak_ptr<MenuBar> m_bar;
    // Held strongly, as the identity of an item must not pass to a later one at its address.
    std::set<std::shared_ptr<MenuItem>> m_hiddenStandardItems;
    std::vector<ChangeNotifier::Subscription> m_hiddenItemWatches;
    Observers<Menu&, std::size_t>::Subscription m_itemAddedWatch;
};

} // namespace quillmar
