#include "webview/UrlParts.h"

#include <gtest/gtest.h>

using namespace quillmar;

namespace {

struct OriginCase {
    const char* url;
    bool sameOrigin;
};

TEST(SameOrigin, AgainstTheDefaultRelayOrigin)
{
    const UrlParts origin = UrlParts::parse("http://127.0.0.1:48852/");
    const OriginCase cases[] = {
        { "http://127.0.0.1:48852/", true },
        { "http://127.0.0.1:48852", true },
        { "http://127.0.0.1:48852/index.html?x=1#top", true },
        { "http://127.0.0.1:48852/a/b/c", true },
        { "http://user:secret@127.0.0.1:48852/", true }, // user and password play no part
        { "http://127.0.0.1:048852/", true }, // ports compare as numbers
        { "http://localhost:48852/", false }, // host text differs
        { "http://127.0.0.1/", false }, // no stated port is not the default port
        { "http://127.0.0.1:/", false }, // an empty port is no port
        { "https://127.0.0.1:48852/", false },
        { "http://127.0.0.1:48853/", false },
        { "http://127.0.0.1:80/", false },
        { "HTTP://127.0.0.1:48852/", false }, // schemes compare case-sensitively
        { "http://127.0.0.2:48852/", false },
        { "http://127.0.0.1.:48852/", false },
        { "http://[::1]:48852/", false },
        { "ws://127.0.0.1:48852/", false },
        { "127.0.0.1:48852", false }, // "127.0.0.1" is no scheme
        { "//127.0.0.1:48852/", false },
        { "", false },
        { "about:blank", false },
        { "data:text/html,hi", false },
        { "blob:http://127.0.0.1:48852/6e2a", false },
        { "http://127.0.0.1:48852x/", false },
        { "http://evil.example/?u=http://127.0.0.1:48852/", false },
        { "http://evil.example#@127.0.0.1:48852/", false },
        { "http://127.0.0.1:48852@evil.example/", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(isSameOrigin(origin, c.url), c.sameOrigin) << c.url;
}

TEST(SameOrigin, HostsAndSchemesAreNotNormalised)
{
    const UrlParts origin = UrlParts::parse("http://Relay.Local:8080/");
    EXPECT_TRUE(isSameOrigin(origin, "http://Relay.Local:8080/x"));
    EXPECT_FALSE(isSameOrigin(origin, "http://relay.local:8080/"));
    EXPECT_FALSE(isSameOrigin(origin, "Http://Relay.Local:8080/"));
}

TEST(SameOrigin, AbsentPartsEqualOnlyAbsentParts)
{
    // An origin without a port accepts only URLs without one.
    const UrlParts noPort = UrlParts::parse("http://127.0.0.1/");
    EXPECT_TRUE(isSameOrigin(noPort, "http://127.0.0.1/page"));
    EXPECT_FALSE(isSameOrigin(noPort, "http://127.0.0.1:80/page"));

    // Two URLs without a host share their (absent) host.
    const UrlParts about = UrlParts::parse("about:blank");
    EXPECT_TRUE(isSameOrigin(about, "about:srcdoc"));
    EXPECT_FALSE(isSameOrigin(about, "data:,x"));
}

struct ParseCase {
    const char* url;
    UrlParts parts;
};

TEST(UrlParts, SplitsSchemeHostAndPortAsWritten)
{
    const ParseCase cases[] = {
        { "http://127.0.0.1:48852/", { "http", "127.0.0.1", 48852 } },
        { "https://Example.COM/path", { "https", "Example.COM", std::nullopt } },
        { "http://example.com:0/", { "http", "example.com", 0 } },
        { "http://[::1]:8080/", { "http", "[::1]", 8080 } },
        { "http://u:p@host:1?q", { "http", "host", 1 } },
        { "http://host#frag:5", { "http", "host", std::nullopt } },
        { "mailto:someone@example.com", { "mailto", std::nullopt, std::nullopt } },
        { "file:///tmp/x", { "file", std::nullopt, std::nullopt } },
        { "x-custom+1.2://h", { "x-custom+1.2", "h", std::nullopt } },
        { "http://host:99999/", { "http", std::nullopt, std::nullopt } },
        { "http://host:-1/", { "http", std::nullopt, std::nullopt } },
        { "http://evil.example:1:48852/", { "http", std::nullopt, std::nullopt } },
        { "http://127.0.0.1:48852:48852/", { "http", std::nullopt, std::nullopt } },
        { "http://::1/", { "http", std::nullopt, std::nullopt } },
        { "1http://host/", {} },
        { ":nothing", {} },
        { "no scheme here", {} },
    };
    for (const auto& c : cases) {
        UrlParts parts = UrlParts::parse(c.url);
        EXPECT_EQ(parts.scheme, c.parts.scheme) << c.url;
        EXPECT_EQ(parts.host, c.parts.host) << c.url;
        EXPECT_EQ(parts.port, c.parts.port) << c.url;
    }
}

} // namespace
