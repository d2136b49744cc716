// The parts of an address and the same-origin test built on them. Input: an origin address on
// the first line, then the address to test.

#include "fuzz/FuzzCheck.h"
#include "webview/UrlParts.h"

#include <glib.h>

using namespace quillmar;

namespace {

void checkParts(std::string_view url, const UrlParts& parts)
{
    if (!parts.scheme) {
        FUZZ_CHECK(!parts.host && !parts.port, "parts without a scheme");
        return;
    }
    // The scheme is the text before the first colon, by the generic syntax.
    FUZZ_CHECK(!parts.scheme->empty() && url.starts_with(*parts.scheme + ":"));
    FUZZ_CHECK(g_ascii_isalpha((*parts.scheme)[0]));
    for (char c : *parts.scheme)
        FUZZ_CHECK(g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.');
    if (parts.host || parts.port)
        FUZZ_CHECK(url.substr(parts.scheme->size() + 1).starts_with("//"), "a server without an authority");
    if (parts.port)
        FUZZ_CHECK(*parts.port >= 0 && *parts.port <= 65535, "port %lld", static_cast<long long>(*parts.port));
    if (parts.host) {
        const std::string& host = *parts.host;
        FUZZ_CHECK(!host.empty() && url.find(host) != std::string_view::npos);
        // The host lies inside the authority: the path, query, fragment and user never leak in.
        FUZZ_CHECK(host.find_first_of("/?#@") == std::string::npos, "host \"%s\"", host.c_str());
        if (host[0] == '[')
            FUZZ_CHECK(host.back() == ']' && host.find(']') == host.size() - 1, "host \"%s\"", host.c_str());
        else
            FUZZ_CHECK(host.find(':') == std::string::npos, "host \"%s\"", host.c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    auto [originUrl, url] = fuzz::firstLineAndRest(data, size);
    const UrlParts origin = UrlParts::parse(originUrl);
    const UrlParts parts = UrlParts::parse(url);
    checkParts(originUrl, origin);
    checkParts(url, parts);

    // Parsing is a function of the text alone.
    FUZZ_CHECK(UrlParts::parse(std::string(url)) == parts);
    const bool same = isSameOrigin(origin, url);
    FUZZ_CHECK(same == (parts == origin));
    // The test is symmetric and transitive as an equality of parts.
    FUZZ_CHECK(same == isSameOrigin(parts, originUrl));
    FUZZ_CHECK(isSameOrigin(parts, url));

    // Whatever follows the authority does not change the origin.
    if (parts.host && url.find_first_of("/?#", url.find("//") + 2) == std::string_view::npos) {
        for (const char* tail : { "/", "/x?y#z", "?q=http://evil.example/", "#@evil.example:1" })
            FUZZ_CHECK(UrlParts::parse(std::string(url) + tail) == parts, "a tail changed the origin of %.*s", static_cast<int>(url.size()), url.data());
    }
    return 0;
}
