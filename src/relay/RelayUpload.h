#pragma once

// Uploads into the relay's file store, as the page's own upload sends them.

#include "platform/async/Task.h"

#include <cstdint>
#include <memory>
#include <string>

namespace quillmar {

class OpenedFile;

// The answer to one upload.
struct UploadOutcome {
    enum class Kind { Stored, RelayGone, Refused };
    Kind kind = Kind::Refused;
    // Stored: the name the relay keeps the file under. Refused: why, as a sentence.
    std::string text;
};

class RelayUpload {
public:
    // The largest file the relay stores: its default upload limit, which this program does
    // not change when it launches the relay.
    static constexpr std::uint64_t limit = 256ull * 1024 * 1024;

    // POST /api/files?name=... on 127.0.0.1:port with the file's bytes as the body.
    // RelayGone: nothing listens on the port, so nothing was sent.
    static Task<UploadOutcome> send(std::int64_t port, std::string name, std::shared_ptr<OpenedFile> file);
};

} // namespace quillmar
