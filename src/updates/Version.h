#pragma once

// Release versions as the update feed and the build name them: dot-separated decimal numbers
// ("1.10.2"), optionally followed by "-" and a pre-release tag ("2.0-beta.3") and "+" build
// metadata, which is ignored. Pre-releases sort below their release; tags compare part by part,
// numbers by value and below words, as in Semantic Versioning.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmar {

class Version {
public:
    // Nothing when the text is no version of this form.
    static std::optional<Version> parse(const std::string& text);

    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }

private:
    // Trailing zeros dropped, so that "1.2" and "1.2.0" are the same version.
    std::vector<std::uint64_t> m_numbers;
    std::vector<std::string> m_preRelease;
};

} // namespace quillmar
