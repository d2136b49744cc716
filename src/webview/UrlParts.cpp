/*
 * Cuts a URL into scheme, host and port and compares addresses by those parts. parse works from
 * left to right and returns early with what it has: a bad scheme leaves nothing, while a bad
 * authority leaves only the scheme. isSameOrigin parses its text the same way, then compares part
 * by part.
 */
#include "webview/UrlParts.h"

#include <charconv>

namespace quillmar {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

UrlParts UrlParts::parse(std::string_view url)
{
    UrlParts parts;

    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0]))
        return parts;
    for (std::size_t i = 1; i < colon; ++i) {
        char c = url[i];
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
            return parts;
    }
    parts.scheme = std::string(url.substr(0, colon));

    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//"))
        return parts; // mailto:, data:, about:blank ... have no authority
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return parts;
        // The brackets stay in the host: "[::1]:8080" gives "[::1]" and 8080.
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return parts;
            hasPort = true;
            port = after.substr(1);
        }
    } else if (auto portColon = authority.rfind(':'); portColon != std::string_view::npos) {
        host = authority.substr(0, portColon);
        hasPort = true;
        port = authority.substr(portColon + 1);
        // Only an IP literal in brackets may hold a colon: "a:b:80" names no server.
        if (host.find(':') != std::string_view::npos)
            return parts;
    }

    // "http://host:/" states no port.
    if (hasPort && !port.empty()) {
        std::int64_t value = 0;
        // Digits are checked first because from_chars would also take a minus sign.
        for (char c : port) {
            if (!isDigit(c))
                return parts;
        }
        auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        // Refuses 65536 and above, and numbers too long for the 64-bit value.
        if (error != std::errc() || end != port.data() + port.size() || value > 65535)
            return parts;
        parts.port = value;
    }
    if (!host.empty())
        parts.host = std::string(host);
    return parts;
}

bool isSameOrigin(const UrlParts& origin, std::string_view url)
{
    UrlParts parts = UrlParts::parse(url);
    return parts.scheme == origin.scheme && parts.host == origin.host && parts.port == origin.port;
}

} // namespace quillmar
