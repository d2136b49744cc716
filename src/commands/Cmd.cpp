/*
 * Derives a menu shortcut from a command's key text and modifier names; a missing, empty or
 * unusable key gives none, whatever the modifiers are.
 */
#include "commands/Cmd.h"

#include <glib.h>

namespace quillmar {

std::optional<Shortcut> Cmd::shortcut() const
{
    if (!key || key->empty())
        return std::nullopt;

    Shortcut shortcut;
    // Tested before the length check, which would turn the six-character name away.
    if (*key == "delete") {
        shortcut.key = MenuKey::backspace;
    } else {
        // One character, however many bytes it takes; a longer text is not a key.
        const char* text = key->c_str();
        // Validation must come first, since g_utf8_strlen expects valid text. "é" passes with two
        // bytes and one character; "F1" is two characters and gives no shortcut.
        if (!g_utf8_validate(text, static_cast<gssize>(key->size()), nullptr) || g_utf8_strlen(text, -1) != 1)
            return std::nullopt;
        shortcut.key = *key;
    }
    for (const std::string& mod : mods) {
        if (mod == "cmd")
            shortcut.modifiers |= Modifier::command;
        else if (mod == "shift")
            shortcut.modifiers |= Modifier::shift;
        else if (mod == "opt")
            shortcut.modifiers |= Modifier::option;
        else if (mod == "ctrl")
            shortcut.modifiers |= Modifier::control;
    }
    return shortcut;
}

} // namespace quillmar
