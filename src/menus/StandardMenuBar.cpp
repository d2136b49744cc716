/*
 * Builds the standard menus from tables of rows. create() adds each menu to a new bar and passes
 * its rows to fill(), which turns them into items and looks up each handler by action name.
 * itemWithAction() finds an item again by that same name.
 */
#include "menus/StandardMenuBar.h"

namespace quillmar {

namespace {

// Rows may stop early: { "Zoom", zoom } has no key and no modifiers, which means no shortcut.
struct Standard {
    const char* title;
    const char* action; // nullptr: a separator
    const char* key = "";
    ModifierMask modifiers = 0;
};

constexpr ModifierMask cmd = Modifier::command;

void fill(Menu& menu, std::initializer_list<Standard> items, const StandardMenuBar::Handlers& handlers)
{
    for (const Standard& entry : items) {
        // Tested before the lookup, since the map's std::string key cannot be made from a null
        // pointer.
        if (!entry.action) {
            menu.addItem(MenuItem::separator());
            continue;
        }
        auto handler = handlers.find(entry.action);
        auto item = MenuItem::create(entry.title, entry.action, handler == handlers.end() ? nullptr : handler->second);
        // Asks the item rather than the map, so an action registered with an empty function is
        // disabled just like one not registered.
        item->setEnabled(static_cast<bool>(item->handler()));
        item->setKeyEquivalent(entry.key, entry.modifiers);
        menu.addItem(std::move(item));
    }
}

} // namespace

std::shared_ptr<MenuBar> StandardMenuBar::create(const Handlers& h)
{
    using namespace StandardAction;
    auto bar = MenuBar::create();
    bar->update([&] {
        fill(*bar->addMenu(StandardMenu::application), {
            { "About Quillmar", about },
            { "", nullptr },
            { "Settings…", settings, ",", cmd },
            { "", nullptr },
            { "Quit Quillmar", quit, "q", cmd },
        }, h);
        fill(*bar->addMenu(StandardMenu::file), {
            { "New Window", newWindow, "n", cmd },
            { "", nullptr },
            { "Close Window", close, "w", cmd },
        }, h);
        // Undo and Redo share the key "z" in lower case; only the shift modifier tells them apart.
        fill(*bar->addMenu(StandardMenu::edit), {
            { "Undo", undo, "z", cmd },
            { "Redo", redo, "z", cmd | Modifier::shift },
            { "", nullptr },
            { "Cut", cut, "x", cmd },
            { "Copy", copy, "c", cmd },
            { "Paste", paste, "v", cmd },
            { "Paste and Match Style", pasteAndMatchStyle, "v", cmd | Modifier::option | Modifier::shift },
            { "Delete", deleteSelection },
            { "Select All", selectAll, "a", cmd },
        }, h);
        fill(*bar->addMenu(StandardMenu::view), {
            { "Show Sidebar", toggleSidebar, "s", cmd | Modifier::control },
            { "", nullptr },
            { "Enter Full Screen", toggleFullScreen, MenuKey::fullScreen, 0 },
        }, h);
        fill(*bar->addMenu(StandardMenu::window), {
            { "Minimize", minimize, "m", cmd },
            { "Zoom", zoom },
        }, h);
        // Kept in a variable because the same menu is filled and then registered as the bar's Help
        // menu.
        auto help = bar->addMenu(StandardMenu::help);
        fill(*help, {
            { "Quillmar Help", showHelp, "?", cmd },
        }, h);
        bar->setHelpMenu(help);
    });
    return bar;
}

std::shared_ptr<MenuItem> StandardMenuBar::itemWithAction(const Menu& menu, const std::string& action)
{
    // Looks at direct items only, hidden ones included, and not inside submenus. Separators have
    // an empty action, so searching for an empty string can return one.
    for (const auto& item : menu.items()) {
        if (item->action() == action)
            return item;
    }
    return nullptr;
}

} // namespace quillmar
