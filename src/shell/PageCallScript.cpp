#include "shell/PageCallScript.h"

#include <glib.h>
#include <nlohmann/json.hpp>

namespace quillmar {

namespace {

// Letters and numbers of any script, and ".": nothing that could end the quoted string the
// identifier is placed in.
bool isRunnableIdentifier(const std::string& id)
{
    if (!g_utf8_validate(id.data(), static_cast<gssize>(id.size()), nullptr))
        return false;
    for (const char* p = id.c_str(); *p; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (c == '.')
            continue;
        switch (g_unichar_type(c)) {
        case G_UNICODE_UPPERCASE_LETTER:
        case G_UNICODE_LOWERCASE_LETTER:
        case G_UNICODE_TITLECASE_LETTER:
        case G_UNICODE_MODIFIER_LETTER:
        case G_UNICODE_OTHER_LETTER:
        case G_UNICODE_DECIMAL_NUMBER:
        case G_UNICODE_LETTER_NUMBER:
        case G_UNICODE_OTHER_NUMBER:
            continue;
        default:
            return false;
        }
    }
    return true;
}

// A one-element JSON array holding the text, escaped the way common JSON writers do,
// including the solidus. Empty when the text is not valid UTF-8.
std::optional<std::string> jsonArrayOfOne(const std::string& text)
{
    std::string json;
    try {
        json = nlohmann::json::array({ text }).dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    std::string escaped;
    escaped.reserve(json.size());
    for (char c : json) {
        if (c == '/')
            escaped += "\\/";
        else
            escaped += c;
    }
    return escaped;
}

} // namespace

std::optional<std::string> PageCallScript::run(const std::string& id)
{
    // The identifier goes into the script unescaped: it must pass the check first.
    if (!isRunnableIdentifier(id))
        return std::nullopt;
    return "window.__quillmar && window.__quillmar.run('" + id + "')";
}

std::optional<std::string> PageCallScript::showHelp(const std::string& title)
{
    auto argument = jsonArrayOfOne(title);
    if (!argument)
        return std::nullopt;
    return "window.__quillmar && window.__quillmar.showHelp(" + *argument + "[0])";
}

std::string PageCallScript::asStatement(const std::string& script)
{
    return "(" + script + "), void 0";
}

} // namespace quillmar
