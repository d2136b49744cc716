#pragma once

// The update feed: one JSON object naming the newest release.
//
//   {
//     "version": "1.4.0",
//     "releaseNotes": "https://example.org/quillmar/1.4.0.html",
//     "download": "https://example.org/quillmar/quillmar_1.4.0_amd64.deb",
//     "size": 7340032,
//     "signature": "<base64 Ed25519 signature of the download>"
//   }
//
// Other members are ignored, so that later feeds can add some.

#include "updates/Version.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace quillmar {

struct UpdateFeed {
    // A feed is a few hundred bytes; anything much larger is not one.
    static constexpr std::size_t maxBytes = 64 * 1024;
    // The largest download a feed may announce.
    static constexpr std::uint64_t maxDownloadBytes = 2ull * 1024 * 1024 * 1024;

    std::string version;
    std::string releaseNotes;
    std::string download;
    std::uint64_t size = 0;
    std::string signature;

    // The feed, or a sentence saying what is wrong with it.
    static std::variant<UpdateFeed, std::string> parse(const std::string& text);
};

// Whether updates may travel over this address: https, or http to this machine's loopback
// interface (127.0.0.0/8, ::1, localhost).
bool isAllowedUpdateAddress(const std::string& url);

} // namespace quillmar
