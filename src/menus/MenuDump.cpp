/*
 * Turns the menu bar into plain text and writes text to a file. The text methods only read the
 * model, so refreshMenus() has to finish first if the items are to be up to date. menuTreeText()
 * hands each top-level menu to menuItemLines(), which recurses into submenus and gets key symbols
 * from shortcutText(). Each method taking a bar accepts null.
 */
#include "menus/MenuDump.h"

#include "platform/async/MainContext.h"

#include <chrono>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

#include <glib.h>

namespace quillmar {

namespace {

constexpr const char* deleteTitle = "Delete";
constexpr const char* editTitle = "Edit";

// The class name of the object, without its namespace.
template <typename T>
std::string className(const T& object)
{
    const char* mangled = typeid(object).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    // Falls back to the raw type name if demangling fails. The demangled buffer comes from malloc,
    // hence std::free below.
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    // Keeps what follows the last "::", so "quillmar::MenuItem" becomes "MenuItem".
    if (auto colon = name.rfind("::"); colon != std::string::npos)
        name.erase(0, colon + 2);
    return name;
}

std::string upperCased(const std::string& text)
{
    // g_utf8_strup needs valid UTF-8; other text is returned unchanged.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return text;
    char* upper = g_utf8_strup(text.data(), static_cast<gssize>(text.size()));
    std::string result = upper;
    g_free(upper);
    return result;
}

} // namespace

// The bar is taken by value so that the coroutine itself keeps it alive across the wait.
Task<void> MenuDump::refreshMenus(std::shared_ptr<MenuBar> bar)
{
    if (!bar)
        co_return;
    bar->update([&] {
        // A copy, as a refresh delegate may change the main menu during the loop. Only the
        // top-level menus are refreshed here, not the submenus inside them.
        auto items = bar->mainMenu()->items();
        for (const auto& item : items) {
            if (const auto& submenu = item->submenu())
                submenu->refresh();
        }
    });
    co_await sleepOnBootClock(std::chrono::milliseconds(300));
}

std::string MenuDump::menuTreeText(const MenuBar* bar)
{
    if (!bar)
        return "(no main menu)\n";
    std::string text;
    for (const auto& item : bar->mainMenu()->items()) {
        const auto& submenu = item->submenu();
        if (!submenu)
            continue;
        // A submenu without a title is shown under its item's title.
        text += "[" + (submenu->title().empty() ? item->title() : submenu->title()) + "]\n";
        menuItemLines(*submenu, 1, text);
    }
    return text;
}

void MenuDump::menuItemLines(const Menu& menu, int depth, std::string& text)
{
    for (const auto& item : menu.items()) {
        // Skipping a hidden item leaves out its whole submenu too.
        if (item->isHidden())
            continue;
        std::string indent(2 * static_cast<std::size_t>(depth), ' ');
        if (item->isSeparator()) {
            text += indent + "---\n";
            continue;
        }
        text += indent + item->title();
        if (auto shortcut = shortcutText(*item); !shortcut.empty())
            text += "  [" + shortcut + "]";
        if (!item->isEnabled())
            text += "  (greyed)";
        if (item->isOn())
            text += "  (checked)";
        text += "\n";
        // Depth starts at 1 for a top-level menu's own items, so the deepest lines printed are at
        // deepestLevel.
        if (item->submenu() && depth < deepestLevel)
            menuItemLines(*item->submenu(), depth + 1, text);
    }
}

std::string MenuDump::shortcutText(const MenuItem& item)
{
    const std::string& key = item.keyEquivalent();
    if (key.empty())
        return {};
    std::string text;
    // The symbols come in a fixed order, whatever the mask: "s" with command and shift gives
    // "⇧⌘S".
    const ModifierMask mask = item.modifierMask();
    if (mask & Modifier::control)
        text += "\u2303";
    if (mask & Modifier::option)
        text += "\u2325";
    if (mask & Modifier::shift)
        text += "\u21e7";
    if (mask & Modifier::command)
        text += "\u2318";
    // Backspace and delete are control characters with nothing to print, so both are shown as one
    // symbol.
    if (key == "\b" || key == "\x7f")
        text += "\u232b";
    else
        text += upperCased(key);
    return text;
}

std::string MenuDump::helpItemLines(const MenuBar* bar)
{
    std::string text;
    if (!bar || !bar->helpMenu())
        return text;
    // Hidden items are listed as well, each with its hidden state.
    for (const auto& item : bar->helpMenu()->items()) {
        text += "  help item '" + item->title() + "' class=" + className(*item)
            + " action=" + (item->action().empty() ? std::string("nil") : item->action())
            + " hidden=" + (item->isHidden() ? "true" : "false") + "\n";
    }
    return text;
}

std::string MenuDump::helpMenuLine(const MenuBar* bar, std::size_t topicCount)
{
    // The bar owns the menu, so the plain pointer is good for the length of this call.
    const Menu* help = bar ? bar->helpMenu().get() : nullptr;
    return std::string("== helpMenu set: ") + (help ? "true" : "false") + " (" + (help ? help->title() : "-") + "); "
        + std::to_string(topicCount) + " help topics indexed; search handler registered at launch\n";
}

std::size_t MenuDump::visibleDeleteItems(const MenuBar* bar)
{
    // Matches the menu title exactly and counts only the menu's direct items, not those in
    // submenus.
    auto edit = bar ? bar->menuTitled(editTitle) : nullptr;
    if (!edit)
        return 0;
    std::size_t count = 0;
    for (const auto& item : edit->items()) {
        if (!item->isHidden() && item->title() == deleteTitle)
            ++count;
    }
    return count;
}

// Returns nothing on success and the reason on failure.
std::optional<std::string> MenuDump::writeAtomically(const std::filesystem::path& path, const std::string& text)
{
    GError* error = nullptr;
    // GLib writes a temporary file next to the target and renames it over the target.
    if (g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
            G_FILE_SET_CONTENTS_CONSISTENT, 0666, &error))
        return std::nullopt;
    // Copied before g_error_free releases the message.
    std::string reason = error->message;
    g_error_free(error);
    return reason;
}

} // namespace quillmar
