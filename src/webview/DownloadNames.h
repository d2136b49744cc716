#pragma once

// The names of a download's files. A name from the server is only a suggestion for the name
// field: whatever it holds, it names one file in the folder the user picks, never a folder.

#include <filesystem>
#include <string>
#include <string_view>

namespace quillmar {

class DownloadNames {
public:
    // Used when nothing of the suggestion is left.
    static constexpr std::string_view fallbackName = "download";

    // The suggestion as a plain file name: no folder part (before the last "/" or "\"), no
    // control characters, no leading dots (so never hidden, "." or ".."), valid UTF-8, and short
    // enough that its temporary file's name fits the file system.
    static std::string presetName(std::string_view suggested);

    // "." + the destination's name + "." + `uuid` + ".download", in the destination's folder.
    // A destination name too long for that is shortened inside the temporary name only.
    static std::filesystem::path temporaryFile(const std::filesystem::path& destination, std::string_view uuid);

    // A new random UUID in its 36-character form, hexadecimal digits in upper case.
    static std::string newUuid();
};

} // namespace quillmar
