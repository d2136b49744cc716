// The scripts that carry a command id or a help title into the page. Property: whatever the
// value, a built script is exactly one call of the intended function whose one argument is a
// string literal holding exactly that value. The literal is read by a strict reader of
// ECMAScript string literals below. Input: the value.

#include "fuzz/FuzzCheck.h"
#include "shell/PageCallScript.h"

#include <algorithm>

#include <glib.h>

using namespace quillmar;

namespace {

bool isHex(char c) { return g_ascii_isxdigit(c); }

// Reads one string literal at the start of `rest` (the quote included) and removes it from
// `rest`; the value in UTF-16 code units, or nothing when the text is not a complete literal.
std::optional<std::u16string> readStringLiteral(std::string_view& rest)
{
    if (rest.empty() || (rest[0] != '\'' && rest[0] != '"'))
        return std::nullopt;
    const char quote = rest[0];
    std::u16string value;
    const char* p = rest.data() + 1;
    const char* end = rest.data() + rest.size();
    auto appendCodePoint = [&](gunichar c) {
        if (c >= 0x10000) {
            c -= 0x10000;
            value += static_cast<char16_t>(0xD800 + (c >> 10));
            value += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            value += static_cast<char16_t>(c);
        }
    };
    auto hexValue = [&](std::size_t digits) -> std::optional<gunichar> {
        if (static_cast<std::size_t>(end - p) < digits)
            return std::nullopt;
        gunichar c = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            if (!isHex(p[i]))
                return std::nullopt;
            c = c * 16 + static_cast<gunichar>(g_ascii_xdigit_value(p[i]));
        }
        p += digits;
        return c;
    };
    while (p < end) {
        gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || c == 0)
            return std::nullopt; // the engine would see other text than was meant
        const char* next = g_utf8_next_char(p);
        if (c == static_cast<gunichar>(quote)) {
            rest.remove_prefix(static_cast<std::size_t>(next - rest.data()));
            return value;
        }
        if (c == '\n' || c == '\r')
            return std::nullopt; // a line break ends no literal: a syntax error
        if (c != '\\') {
            appendCodePoint(c);
            p = next;
            continue;
        }
        p = next;
        if (p == end)
            return std::nullopt;
        char e = *p++;
        switch (e) {
        case 'b': value += u'\b'; break;
        case 'f': value += u'\f'; break;
        case 'n': value += u'\n'; break;
        case 'r': value += u'\r'; break;
        case 't': value += u'\t'; break;
        case 'v': value += u'\v'; break;
        case '0':
            if (p < end && g_ascii_isdigit(*p))
                return std::nullopt; // a legacy octal escape: refused in strict code
            value += u'\0';
            break;
        case 'x': {
            auto code = hexValue(2);
            if (!code)
                return std::nullopt;
            appendCodePoint(*code);
            break;
        }
        case 'u': {
            auto code = hexValue(4);
            if (!code)
                return std::nullopt; // \u{...} is never written by the builders
            value += static_cast<char16_t>(*code);
            break;
        }
        case '\n':
        case '\r':
            return std::nullopt; // a line continuation: the builders never write one
        default:
            if (g_ascii_isdigit(e))
                return std::nullopt;
            if (static_cast<unsigned char>(e) >= 0x80)
                return std::nullopt; // an escaped non-ASCII character: never written
            value += static_cast<char16_t>(e); // \' \" \\ \/ and the like: the character itself
            break;
        }
    }
    return std::nullopt;
}

// UTF-8 (NUL characters included) in UTF-16 code units.
std::u16string utf16(std::string_view text)
{
    std::u16string result;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        if (*p == '\0') {
            result += u'\0';
            ++p;
            continue;
        }
        gunichar c = g_utf8_get_char_validated(p, end - p);
        FUZZ_CHECK(c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2), "a value that is not UTF-8 went into a script");
        if (c >= 0x10000) {
            result += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            result += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            result += static_cast<char16_t>(c);
        }
        p = g_utf8_next_char(p);
    }
    return result;
}

bool consume(std::string_view& rest, std::string_view expected)
{
    if (!rest.starts_with(expected))
        return false;
    rest.remove_prefix(expected.size());
    return true;
}

// The script a page receives, read as: PREFIX literal SUFFIX, nothing else around it.
void checkCall(const std::string& script, std::string_view prefix, std::string_view suffix, std::string_view value)
{
    std::string statement = PageCallScript::asStatement(script);
    std::string_view rest = statement;
    FUZZ_CHECK(consume(rest, "(window.__quillmar && window.__quillmar."), "unexpected start: %s", statement.c_str());
    FUZZ_CHECK(consume(rest, prefix), "unexpected call: %s", statement.c_str());
    auto literal = readStringLiteral(rest);
    FUZZ_CHECK(literal.has_value(), "no complete string literal: %s", statement.c_str());
    FUZZ_CHECK(*literal == utf16(value), "the literal holds another value: %s", statement.c_str());
    FUZZ_CHECK(consume(rest, suffix), "more after the literal: %s", statement.c_str());
    FUZZ_CHECK(rest == "), void 0", "more after the call: %s", statement.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    std::string value(reinterpret_cast<const char*>(data), size);
    const bool validText = g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr);

    if (auto script = PageCallScript::run(value))
        checkCall(*script, "run(", ")", value);
    else
        FUZZ_CHECK(!std::all_of(value.begin(), value.end(), [](char c) { return g_ascii_isalnum(c) || c == '.'; }),
            "a plain id was refused: %s", value.c_str());

    if (auto script = PageCallScript::showHelp(value))
        checkCall(*script, "showHelp([", "][0])", value);
    else
        FUZZ_CHECK(!validText, "a title in valid UTF-8 was refused");
    return 0;
}
