#pragma once

// Puts the catalog's commands into the menu bar and keeps them drawn from the live command
// states. The nine contributions, in order:
//
//   App, first two entries   in place of About            (application menu)
//   App, the rest            in place of Settings…        (application menu)
//   File                     in place of the New group
//   Edit, first two entries  in place of Undo and Redo
//   Edit, the rest           directly after the clipboard group (Cut … Select All)
//   View                     in place of the sidebar toggle
//   Make, Printer            two new menus between View and Window
//   Help                     before the Help menu's help item, followed by a separator
//
// A replaced standard item is gone even when the catalog gives nothing in its place. After
// every change notification of the store, every command item is drawn again from one
// snapshot of the states. Choosing an item, or pressing its shortcut, runs its command
// through the runner it was installed with.

#include "commands/Catalog.h"
#include "commands/CommandStore.h"
#include "menus/MenuBar.h"
#include "platform/async/ChangeNotifier.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace quillmar {

class QuillmarCommands {
public:
    // The action name of every catalog command item.
    static constexpr const char* runAction = "runCommand:";

    // Runs a chosen command.
    using Runner = std::function<void(const Cmd&)>;

    // Installs the contributions of `catalog` into `bar` (a StandardMenuBar) and draws them
    // from `store`, now and after each of its changes. Only a weak reference to the store is
    // kept: once it is gone, nothing is drawn any more.
    static std::shared_ptr<QuillmarCommands> install(const std::shared_ptr<CommandStore>& store, Runner run,
        MenuBar& bar, const Catalog::Table& catalog);

    // Draws one command item from a snapshot: title, plain or checkable with its mark,
    // enabled (native commands always), shortcut.
    static void draw(MenuItem& item, const Cmd& cmd, const CommandStore::StateTable& state);

    // Draws every command item again from the store's current states, as one menu-bar change.
    void redraw();

private:
    QuillmarCommands(const std::shared_ptr<CommandStore>& store, Runner run, MenuBar& bar);

    // Items for `entries`, each command item remembered for redrawing.
    std::vector<std::shared_ptr<MenuItem>> itemsFor(const std::vector<Entry>& entries);

    std::weak_ptr<CommandStore> m_store;
    Runner m_run;
    std::weak_ptr<Menu> m_mainMenu;
    std::vector<std::pair<std::shared_ptr<MenuItem>, Cmd>> m_commandItems;
    ChangeNotifier::Subscription m_storeSubscription;
};

} // namespace quillmar
