/*
 * Makes a harmless file name out of a suggested one and derives the hidden temporary name used
 * while a download is written. Both cut names to the same budget: with a 36-character UUID, 255 -
 * 47 leaves 208 bytes, so a preset name the user keeps is not shortened again in its temporary
 * name.
 */
#include "webview/DownloadNames.h"

#include <algorithm>
#include <cctype>

#include <glib.h>

namespace quillmar {

namespace {

// The longest file name the file systems in use take, in bytes.
constexpr std::size_t nameMax = 255;
// What a temporary name adds to the destination's name: ".", ".", the UUID and ".download".
constexpr std::size_t temporaryDecoration = 1 + 1 + 36 + 9;

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cutTo(std::string text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    // The byte at `end` is the first one dropped. While it is a continuation byte, the cut moves
    // back to the start of its character: a three-byte character after "ab" with a limit of 3
    // leaves just "ab".
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

bool isControl(gunichar character) { return character < 0x20 || (character >= 0x7F && character <= 0x9F); }

} // namespace

std::string DownloadNames::presetName(std::string_view suggested)
{
    // The later loop steps by whole characters and relies on valid UTF-8. GLib allocates the
    // result, hence the copy and g_free.
    char* valid = g_utf8_make_valid(suggested.data(), static_cast<gssize>(suggested.size()));
    std::string text = valid;
    g_free(valid);

    std::size_t separator = text.find_last_of("/\\");
    if (separator != std::string::npos)
        text.erase(0, separator + 1);

    std::string name;
    for (const char* cursor = text.c_str(); *cursor; cursor = g_utf8_next_char(cursor)) {
        gunichar character = g_utf8_get_char(cursor);
        if (!isControl(character))
            name.append(cursor, static_cast<std::size_t>(g_utf8_next_char(cursor) - cursor));
    }

    // Runs after control characters are gone, since removing one could bring a dot to the front. A
    // name such as ".." ends up empty and gets the fallback.
    auto strippable = [](char c) { return c == '.' || std::isspace(static_cast<unsigned char>(c)); };
    name.erase(name.begin(), std::find_if_not(name.begin(), name.end(), strippable));
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
        name.pop_back();

    name = cutTo(std::move(name), nameMax - temporaryDecoration);
    if (name.empty())
        return std::string(fallbackName);
    return name;
}

std::filesystem::path DownloadNames::temporaryFile(const std::filesystem::path& destination, std::string_view uuid)
{
    // The subtraction is unsigned, so `uuid` must stay well below the name limit.
    std::string name = cutTo(destination.filename().string(), nameMax - 2 - uuid.size() - 9);
    return destination.parent_path() / ("." + name + "." + std::string(uuid) + ".download");
}

std::string DownloadNames::newUuid()
{
    char* uuid = g_uuid_string_random();
    std::string text = uuid;
    g_free(uuid);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

} // namespace quillmar
