#pragma once

// One item of the program's menu model: a command, a separator line, or the holder of a
// submenu. The model knows no toolkit; src/app/ renders it (hidden items are not rendered).
// Items are shared: a menu holds its items, an item holds its submenu. Main thread only.

#include "platform/async/ChangeNotifier.h"

#include <functional>
#include <memory>
#include <string>

namespace quillmar {

class Menu;

// Modifier keys of a key equivalent, as the catalog names them. How they map to the keys of
// the desktop is the renderer's business (on Linux: command and control are Ctrl, option is Alt).
using ModifierMask = unsigned;
namespace Modifier {
inline constexpr ModifierMask shift = 1u << 0;
inline constexpr ModifierMask control = 1u << 1;
inline constexpr ModifierMask option = 1u << 2;
inline constexpr ModifierMask command = 1u << 3;
} // namespace Modifier

// Key equivalents: one character (UTF-8, as given, lower case for letters), the Delete
// (backspace) key, or a function key by name.
namespace MenuKey {
inline constexpr const char* backspace = "\b";
inline constexpr const char* fullScreen = "F11";
} // namespace MenuKey

class MenuItem : public std::enable_shared_from_this<MenuItem> {
public:
    // `action` names what the item does, in the style of a selector ("copy:", "runCommand:"):
    // it is what a dump prints and what code looks for. `handler` runs when the item is chosen.
    static std::shared_ptr<MenuItem> create(std::string title, std::string action = {}, std::function<void()> handler = {});
    static std::shared_ptr<MenuItem> separator();
    // An item that opens `submenu`; the submenu takes the item's title unless it has one.
    static std::shared_ptr<MenuItem> withSubmenu(std::string title, std::shared_ptr<Menu> submenu);

    MenuItem(const MenuItem&) = delete;
    MenuItem& operator=(const MenuItem&) = delete;
    ~MenuItem();

    bool isSeparator() const { return m_separator; }

    const std::string& title() const { return m_title; }
    void setTitle(std::string title);

    // An optional name for code to find the item by (the command id for catalog items).
    const std::string& identifier() const { return m_identifier; }
    void setIdentifier(std::string identifier) { m_identifier = std::move(identifier); }

    const std::string& action() const { return m_action; }
    void setAction(std::string action);
    const std::function<void()>& handler() const { return m_handler; }
    void setHandler(std::function<void()> handler) { m_handler = std::move(handler); }

    const std::shared_ptr<Menu>& submenu() const { return m_submenu; }
    void setSubmenu(std::shared_ptr<Menu> submenu);

    bool isHidden() const { return m_hidden; }
    void setHidden(bool hidden);

    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled);

    // A checkable item shows a check mark exactly when its state is on; a plain one never does.
    bool isCheckable() const { return m_checkable; }
    void setCheckable(bool checkable);
    bool isOn() const { return m_on; }
    void setOn(bool on);

    // The shortcut: an empty key means none.
    const std::string& keyEquivalent() const { return m_key; }
    ModifierMask modifierMask() const { return m_modifiers; }
    void setKeyEquivalent(std::string key, ModifierMask modifiers);

    // The menu this item is in, if any.
    Menu* menu() const { return m_menu; }

    // Runs the handler when the item is enabled and has one; says whether it ran. The check
    // mark is left as it is: whoever the handler tells decides about it.
    bool perform();

    // Told after any property of this item changes.
    ChangeNotifier& changed() { return m_changed; }

private:
    MenuItem() = default;
    void noteChange();

    friend class Menu;
    Menu* m_menu = nullptr;

    bool m_separator = false;
    std::string m_title;
    std::string m_identifier;
    std::string m_action;
    std::function<void()> m_handler;
    std::shared_ptr<Menu> m_submenu;
    bool m_hidden = false;
    bool m_enabled = true;
    bool m_checkable = false;
    bool m_on = false;
    std::string m_key;
    ModifierMask m_modifiers = 0;
    ChangeNotifier m_changed;
};

} // namespace quillmar
