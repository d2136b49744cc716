#pragma once

// The scheme, host and port of a URL, exactly as written: no lower-casing, no default ports,
// no resolving. The same-origin test compares these and nothing else.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar {

struct UrlParts {
    std::optional<std::string> scheme;
    std::optional<std::string> host;
    std::optional<std::int64_t> port; // absent when the URL does not state one

    bool operator==(const UrlParts&) const = default;

    // Splits by the generic URL syntax. A text without a scheme gives no parts at all; a
    // port that is not a decimal number, or a colon in a host outside brackets, leaves both
    // host and port absent, since such a text names no server.
    static UrlParts parse(std::string_view url);
};

// Whether `url` lies on the origin of `origin`: equal scheme, then equal host, then equal
// port, each compared exactly; an absent part equals only an absent part.
bool isSameOrigin(const UrlParts& origin, std::string_view url);

} // namespace quillmar
