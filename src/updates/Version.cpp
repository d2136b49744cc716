/*
 * Turns version text into a list of release numbers and a list of pre-release tag parts, and
 * orders two such values. Parsing cuts the text at "+", then at "-", splits both pieces at their
 * dots, and gives up at the first part that does not fit. Comparison goes through the release
 * numbers, then asks whether a tag is present, and only then walks the tag parts.
 */
#include "updates/Version.h"

#include <charconv>
#include <string_view>

namespace quillmar {

namespace {

std::vector<std::string_view> split(std::string_view text, char separator)
{
    // Neighbouring or trailing separators give empty parts, and an empty text gives one: "1..2"
    // becomes "1", "", "2". The callers reject the empty part.
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

bool allDigits(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

std::optional<std::uint64_t> number(std::string_view digits)
{
    if (!allDigits(digits))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Digits too large for 64 bits end in an error here, so they give nothing instead of a wrapped
    // value.
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

bool isTagCharacter(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::strong_ordering compareTagPart(const std::string& a, const std::string& b)
{
    auto numberA = number(a);
    auto numberB = number(b);
    // By value "9" sorts below "10"; as text it would sort above.
    if (numberA && numberB)
        return *numberA <=> *numberB;
    if (numberA != numberB) // exactly one is a number: numbers sort first
        return numberA ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

} // namespace

std::optional<Version> Version::parse(const std::string& text)
{
    std::string_view rest = text;
    // Build metadata says nothing about order.
    rest = rest.substr(0, rest.find('+'));
    // Only the first hyphen separates, so "1.0-rc-2" has the single tag part "rc-2". With the
    // metadata already cut, a hyphen in it starts no tag.
    std::string_view release = rest.substr(0, rest.find('-'));
    Version version;
    for (auto part : split(release, '.')) {
        auto value = number(part);
        if (!value)
            return std::nullopt;
        version.m_numbers.push_back(*value);
    }
    if (release.size() < rest.size()) {
        // A bare hyphen at the end, as in "1.2-", still yields one empty part and so fails.
        for (auto part : split(rest.substr(release.size() + 1), '.')) {
            if (part.empty())
                return std::nullopt;
            for (char c : part) {
                if (!isTagCharacter(c))
                    return std::nullopt;
            }
            version.m_preRelease.emplace_back(part);
        }
    }
    // The first number stays even when it is zero: "0.0" is kept as a single 0.
    while (version.m_numbers.size() > 1 && version.m_numbers.back() == 0)
        version.m_numbers.pop_back();
    return version;
}

std::strong_ordering Version::operator<=>(const Version& other) const
{
    std::size_t count = std::max(m_numbers.size(), other.m_numbers.size());
    for (std::size_t i = 0; i < count; ++i) {
        // The shorter list counts as padded with zeros: for 1.2 against 1.2.1 the last step
        // compares 0 with 1.
        std::uint64_t a = i < m_numbers.size() ? m_numbers[i] : 0;
        std::uint64_t b = i < other.m_numbers.size() ? other.m_numbers[i] : 0;
        if (a != b)
            return a <=> b;
    }
    // A release sorts above every pre-release of it.
    if (m_preRelease.empty() != other.m_preRelease.empty())
        return m_preRelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    std::size_t tags = std::min(m_preRelease.size(), other.m_preRelease.size());
    for (std::size_t i = 0; i < tags; ++i) {
        if (auto order = compareTagPart(m_preRelease[i], other.m_preRelease[i]); order != 0)
            return order;
    }
    // The shared parts are equal, so the longer tag is greater: "beta" sorts below "beta.1".
    return m_preRelease.size() <=> other.m_preRelease.size();
}

} // namespace quillmar
