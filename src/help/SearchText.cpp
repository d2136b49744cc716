/*
 * Lower-cases, case-folds and splits UTF-8 text, decoding it with GLib. lowercased() and
 * splitWords() walk the text character by character and carry invalid bytes over one at a time, so
 * malformed input neither fails nor loses bytes. caseFolded() instead checks the whole text first
 * and falls back to lowercased().
 */
#include "help/SearchText.h"

#include <glib.h>

namespace quillmar {

namespace {

bool isLetter(gunichar c)
{
    switch (g_unichar_type(c)) {
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
        return true;
    default:
        return false;
    }
}

void appendUtf8(std::string& out, gunichar c)
{
    // g_unichar_to_utf8 writes up to six bytes and no terminator, so the returned length is what
    // counts.
    char buffer[6];
    out.append(buffer, static_cast<std::size_t>(g_unichar_to_utf8(c, buffer)));
}

// The next character at `p` (within `end`), or -1 when the bytes there are not valid UTF-8.
gunichar nextChar(const char* p, const char* end)
{
    // The result can also be -2, for a sequence cut off by `end`; callers have to test for both
    // values.
    return g_utf8_get_char_validated(p, end - p);
}

bool isWhiteSpace(gunichar c)
{
    // GLib's test leaves out NEXT LINE, which is a line break all the same.
    return g_unichar_isspace(c) || c == 0x85;
}

} // namespace

std::string lowercased(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    const char* p = text.data();
    const char* end = p + text.size();
    // Whether the character before `p` was a letter, which decides the form of a capital sigma.
    bool afterLetter = false;
    while (p < end) {
        auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x80) {
            out += (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte + ('a' - 'A')) : static_cast<char>(byte);
            afterLetter = g_ascii_isalpha(byte);
            ++p;
            continue;
        }
        gunichar c = nextChar(p, end);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            // Copies just one byte and tries again at the next, so valid text after a bad byte is
            // still lower-cased.
            out += *p++;
            afterLetter = false;
            continue;
        }
        const char* next = g_utf8_next_char(p);
        if (c == 0x0130) {
            // The one unconditional mapping to more than one character: i and a combining dot.
            out += "i\xcc\x87";
        } else if (c == 0x03A3) {
            // Capital sigma ending a word becomes the final form.
            gunichar following = next < end ? nextChar(next, end) : static_cast<gunichar>(-1);
            bool followedByLetter = following != static_cast<gunichar>(-1) && following != static_cast<gunichar>(-2) && isLetter(following);
            // The final form needs a letter before and none after: "ΣΑΣ" becomes "σας", while a
            // sigma standing alone becomes "σ".
            appendUtf8(out, afterLetter && !followedByLetter ? 0x03C2 : 0x03C3);
        } else {
            // GLib's per-character mapping does not depend on the locale (g_utf8_strdown does).
            appendUtf8(out, g_unichar_tolower(c));
        }
        afterLetter = isLetter(c);
        p = next;
    }
    return out;
}

std::string caseFolded(std::string_view text)
{
    // g_utf8_casefold expects valid UTF-8, hence the check before it.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return lowercased(text);
    gchar* folded = g_utf8_casefold(text.data(), static_cast<gssize>(text.size()));
    std::string result(folded);
    g_free(folded);
    return result;
}

std::vector<std::string> splitWords(std::string_view text)
{
    std::vector<std::string> words;
    std::string word;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        gunichar c = nextChar(p, end);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            // An invalid byte becomes part of the current word and does not split it.
            word += *p++;
            continue;
        }
        const char* next = g_utf8_next_char(p);
        if (isWhiteSpace(c)) {
            if (!word.empty())
                words.push_back(std::move(word));
            // A moved-from string has unspecified contents, so it is cleared before the next word
            // is collected.
            word.clear();
        } else {
            word.append(p, next);
        }
        p = next;
    }
    // The last word has no white space after it to end it in the loop.
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

// An empty list of words gives true.
bool containsEveryWord(std::string_view text, const std::vector<std::string>& words)
{
    for (const auto& word : words) {
        if (text.find(word) == std::string_view::npos)
            return false;
    }
    return true;
}

} // namespace quillmar
