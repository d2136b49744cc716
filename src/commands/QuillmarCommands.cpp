/*
 * Builds menu items from catalog entries, places them in the standard menu bar and redraws them
 * when the command store changes. Installing makes all insertions as one bar update, then
 * subscribes to the store and draws once. Every command item, however deeply nested, is also
 * recorded in one flat list beside its Cmd, so a redraw needs no walk through the menus. The store
 * and the main menu are held weakly, and a redraw does nothing once either is gone.
 */
#include "commands/QuillmarCommands.h"

#include "menus/StandardMenuBar.h"

#include <algorithm>

namespace quillmar {

namespace {

std::vector<Entry> firstTwo(const std::vector<Entry>& entries)
{
    return { entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, entries.size())) };
}

std::vector<Entry> afterTwo(const std::vector<Entry>& entries)
{
    if (entries.size() <= 2)
        return {};
    return { entries.begin() + 2, entries.end() };
}

// Advancing the index after each insertion keeps the items in their given order.
void insertAll(Menu& menu, std::size_t index, std::vector<std::shared_ptr<MenuItem>> items)
{
    for (auto& item : items)
        menu.insertItem(std::move(item), index++);
}

// Takes the standard item with `action` out of `menu` and returns where it stood; the end of
// the menu when it is not there.
std::size_t takeOut(Menu& menu, const char* action)
{
    auto item = StandardMenuBar::itemWithAction(menu, action);
    if (!item)
        return menu.items().size();
    std::size_t index = *menu.indexOf(*item);
    menu.removeItemAt(index);
    return index;
}

} // namespace

// The caller has to keep the returned pointer: the subscription holds only a weak one, so once the
// object is dropped, store changes no longer redraw the items.
std::shared_ptr<QuillmarCommands> QuillmarCommands::install(const std::shared_ptr<CommandStore>& store, Runner run,
    MenuBar& bar, const Catalog::Table& catalog)
{
    auto commands = std::shared_ptr<QuillmarCommands>(new QuillmarCommands(store, std::move(run), bar));
    auto entries = [&](const char* name) -> const std::vector<Entry>& { return Catalog::entries(catalog, name); };
    using namespace StandardAction;

    bar.update([&] {
        if (auto app = bar.menuTitled(StandardMenu::application)) {
            insertAll(*app, takeOut(*app, about), commands->itemsFor(firstTwo(entries("App"))));
            insertAll(*app, takeOut(*app, settings), commands->itemsFor(afterTwo(entries("App"))));
        }
        if (auto file = bar.menuTitled(StandardMenu::file))
            insertAll(*file, takeOut(*file, newWindow), commands->itemsFor(entries("File")));
        if (auto edit = bar.menuTitled(StandardMenu::edit)) {
            // Each index is valid at the moment of its own removal. With Undo at 0 and Redo at 1,
            // removing Undo moves Redo to 0, so both calls return 0. If one of them is missing,
            // its call returns the menu's size, and the minimum picks the place of the other.
            std::size_t undoAt = takeOut(*edit, undo);
            std::size_t redoAt = takeOut(*edit, redo);
            insertAll(*edit, std::min(undoAt, redoAt), commands->itemsFor(firstTwo(entries("Edit"))));
            // Looked up only after the insertion above, which shifts the rows behind it; an index
            // taken earlier would be stale.
            auto last = StandardMenuBar::itemWithAction(*edit, selectAll);
            std::size_t afterClipboard = last ? *edit->indexOf(*last) + 1 : edit->items().size();
            insertAll(*edit, afterClipboard, commands->itemsFor(afterTwo(entries("Edit"))));
        }
        if (auto view = bar.menuTitled(StandardMenu::view))
            insertAll(*view, takeOut(*view, toggleSidebar), commands->itemsFor(entries("View")));

        // Make and Printer stand between View and Window.
        const auto& top = bar.mainMenu()->items();
        // Stays at the end of the bar when no Window menu is found, so the two new menus are then
        // appended.
        std::size_t beforeWindow = top.size();
        for (std::size_t i = 0; i < top.size(); ++i) {
            if (top[i]->submenu() && top[i]->submenu()->title() == StandardMenu::window) {
                beforeWindow = i;
                break;
            }
        }
        insertAll(*bar.insertMenu("Make", beforeWindow), 0, commands->itemsFor(entries("Make")));
        // Make has just taken Window's place and pushed it on by one. With Window at 4, Make goes
        // to 4, Printer to 5 and Window ends at 6.
        insertAll(*bar.insertMenu("Printer", beforeWindow + 1), 0, commands->itemsFor(entries("Printer")));

        if (auto help = bar.menuTitled(StandardMenu::help)) {
            auto helpItem = StandardMenuBar::itemWithAction(*help, showHelp);
            // The help item is kept, not taken out: inserting at its index moves it behind the new
            // rows and their separator.
            std::size_t at = helpItem ? *help->indexOf(*helpItem) : help->items().size();
            auto items = commands->itemsFor(entries("Help"));
            items.push_back(MenuItem::separator());
            insertAll(*help, at, std::move(items));
        }
    });

    std::weak_ptr<QuillmarCommands> weak = commands;
    commands->m_storeSubscription = store->changed().subscribe([weak] {
        if (auto self = weak.lock())
            self->redraw();
    });
    // New items carry only their catalog title and action; this first pass gives them their state
    // and shortcut without waiting for a report.
    commands->redraw();
    return commands;
}

QuillmarCommands::QuillmarCommands(const std::shared_ptr<CommandStore>& store, Runner run, MenuBar& bar)
    : m_store(store)
    , m_run(std::move(run))
    , m_mainMenu(bar.mainMenu())
{
}

std::vector<std::shared_ptr<MenuItem>> QuillmarCommands::itemsFor(const std::vector<Entry>& entries)
{
    std::vector<std::shared_ptr<MenuItem>> items;
    items.reserve(entries.size());
    for (const Entry& entry : entries) {
        switch (entry.kind) {
        case Entry::Kind::separator:
            items.push_back(MenuItem::separator());
            break;
        case Entry::Kind::submenu: {
            auto submenu = Menu::create(entry.title);
            // The recursive call also records the submenu's commands in m_commandItems, which is
            // how nested items get redrawn.
            for (auto& item : itemsFor(entry.entries))
                submenu->addItem(std::move(item));
            items.push_back(MenuItem::withSubmenu(entry.title, std::move(submenu)));
            break;
        }
        case Entry::Kind::item: {
            // The runner and the command are captured by copy, not through `this`, so the item's
            // action does not depend on this object's lifetime. An empty runner makes choosing the
            // item do nothing, where calling it would throw.
            auto item = MenuItem::create(entry.cmd.title, runAction, [run = m_run, cmd = entry.cmd] {
                if (run)
                    run(cmd);
            });
            item->setIdentifier(entry.cmd.id);
            m_commandItems.emplace_back(item, entry.cmd);
            items.push_back(std::move(item));
            break;
        }
        }
    }
    return items;
}

// A command the store has no state for shows its catalog title, without a mark, and is disabled
// unless it is native. A native command stays enabled even when the page reports it as disabled.
void QuillmarCommands::draw(MenuItem& item, const Cmd& cmd, const CommandStore::StateTable& state)
{
    auto found = state.find(cmd.id);
    const CommandState* s = found == state.end() ? nullptr : &found->second;

    item.setTitle(s && s->title ? *s->title : cmd.title);
    item.setCheckable(s && s->checked.has_value());
    item.setOn(s && s->checked.value_or(false));
    item.setEnabled(cmd.native || (s && s->enabled));
    if (auto shortcut = cmd.shortcut())
        item.setKeyEquivalent(shortcut->key, shortcut->modifiers);
    else
        item.setKeyEquivalent({}, 0);
}

// The states are copied, not referenced, so a setState during the pass cannot change the table
// under the loop.
void QuillmarCommands::redraw()
{
    auto store = m_store.lock();
    auto mainMenu = m_mainMenu.lock();
    if (!store || !mainMenu)
        return;
    // One snapshot for every item of this pass.
    const CommandStore::StateTable snapshot = store->state();
    mainMenu->update([&] {
        for (auto& [item, cmd] : m_commandItems)
            draw(*item, cmd, snapshot);
    });
}

} // namespace quillmar
