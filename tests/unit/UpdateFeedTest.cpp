#include "updates/UpdateFeed.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace quillmar;
using nlohmann::json;

namespace {

json goodFeed()
{
    return {
        { "version", "1.4.0" },
        { "releaseNotes", "https://example.org/quillmar/1.4.0.html" },
        { "download", "https://example.org/quillmar/quillmar_1.4.0_amd64.deb" },
        { "size", 7340032 },
        { "signature", "c2lnbmF0dXJl" },
    };
}

TEST(UpdateFeed, ReadsEveryField)
{
    json text = goodFeed();
    text["later"] = { { "unknown", true } }; // other members are left alone
    auto parsed = UpdateFeed::parse(text.dump());
    ASSERT_TRUE(std::holds_alternative<UpdateFeed>(parsed)) << std::get<std::string>(parsed);
    const auto& feed = std::get<UpdateFeed>(parsed);
    EXPECT_EQ(feed.version, "1.4.0");
    EXPECT_EQ(feed.releaseNotes, "https://example.org/quillmar/1.4.0.html");
    EXPECT_EQ(feed.download, "https://example.org/quillmar/quillmar_1.4.0_amd64.deb");
    EXPECT_EQ(feed.size, 7340032u);
    EXPECT_EQ(feed.signature, "c2lnbmF0dXJl");
}

TEST(UpdateFeed, BadFeedsAreRefusedWithAReason)
{
    auto with = [](const char* key, json value) {
        json feed = goodFeed();
        if (value.is_discarded())
            feed.erase(key);
        else
            feed[key] = std::move(value);
        return feed.dump();
    };
    const json absent = json::value_t::discarded;
    struct Case {
        const char* label;
        std::string text;
        const char* reason;
    };
    const Case cases[] = {
        { "not JSON", "<html>Moved</html>", "not valid JSON" },
        { "empty", "", "not valid JSON" },
        { "cut short", goodFeed().dump().substr(0, 40), "not valid JSON" },
        { "an array", "[1, 2]", "not a JSON object" },
        { "a string", "\"1.4.0\"", "not a JSON object" },
        { "no version", with("version", absent), "\"version\"" },
        { "numeric version", with("version", 2), "\"version\"" },
        { "empty version", with("version", ""), "\"version\"" },
        { "version no version", with("version", "latest"), "no valid version" },
        { "no download", with("download", absent), "\"download\"" },
        { "no release notes", with("releaseNotes", nullptr), "\"releaseNotes\"" },
        { "no signature", with("signature", absent), "\"signature\"" },
        { "no size", with("size", absent), "\"size\"" },
        { "size as text", with("size", "7340032"), "\"size\"" },
        { "negative size", with("size", -1), "\"size\"" },
        { "zero size", with("size", 0), "\"size\"" },
        { "fractional size", with("size", 1.5), "\"size\"" },
        { "huge size", with("size", 1ull << 40), "too large" },
        { "plain http download", with("download", "http://example.org/q.deb"), "not a secure" },
        { "file download", with("download", "file:///etc/passwd"), "not a secure" },
        { "plain http notes", with("releaseNotes", "http://example.org/notes"), "not a secure" },
        { "huge", "{\"pad\": \"" + std::string(UpdateFeed::maxBytes, 'x') + "\"}", "too large" },
    };
    for (const auto& c : cases) {
        auto parsed = UpdateFeed::parse(c.text);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.label;
        EXPECT_NE(std::get<std::string>(parsed).find(c.reason), std::string::npos)
            << c.label << ": " << std::get<std::string>(parsed);
    }
}

TEST(UpdateFeed, SecureOrLoopbackAddressesOnly)
{
    const std::pair<const char*, bool> cases[] = {
        { "https://example.org/feed.json", true },
        { "HTTPS://example.org/feed.json", true },
        { "http://127.0.0.1:8080/feed.json", true },
        { "http://127.1.2.3/feed.json", true },
        { "http://localhost:8080/feed.json", true },
        { "http://[::1]:8080/feed.json", true },
        { "http://example.org/feed.json", false },
        { "http://127.example.org/feed.json", false },
        { "http://localhost.example.org/feed.json", false },
        { "http://128.0.0.1/feed.json", false },
        { "ftp://example.org/feed.json", false },
        { "file:///tmp/feed.json", false },
        { "https:///feed.json", false },
        { "feed.json", false },
        { "", false },
    };
    for (const auto& [url, allowed] : cases)
        EXPECT_EQ(isAllowedUpdateAddress(url), allowed) << url;
}

} // namespace
