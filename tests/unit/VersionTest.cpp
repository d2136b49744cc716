#include "updates/Version.h"

#include <gtest/gtest.h>

using namespace quillmar;

namespace {

TEST(Version, Ordering)
{
    struct Case {
        const char* lower;
        const char* higher;
    };
    const Case cases[] = {
        { "1.9", "1.10" }, // numbers, not text
        { "1.9.9", "1.10" },
        { "0.1.0", "0.2.0" },
        { "1.2", "1.2.1" },
        { "9", "10" },
        { "1.0-beta", "1.0" }, // a pre-release comes before its release
        { "1.0-rc.1", "1.0.0" },
        { "1.0-alpha", "1.0-beta" },
        { "1.0-beta.2", "1.0-beta.10" }, // numeric tag parts by value
        { "1.0-beta", "1.0-beta.1" }, // a longer tag after its prefix
        { "1.0-1", "1.0-alpha" }, // numbers before words
        { "1.0", "1.0.1-beta" },
        { "4294967296.0", "4294967296.1" }, // beyond 32 bits
    };
    for (const auto& c : cases) {
        auto lower = Version::parse(c.lower);
        auto higher = Version::parse(c.higher);
        ASSERT_TRUE(lower && higher) << c.lower << " / " << c.higher;
        EXPECT_LT(*lower, *higher) << c.lower << " < " << c.higher;
        EXPECT_GT(*higher, *lower) << c.higher << " > " << c.lower;
    }
}

TEST(Version, EqualVersions)
{
    const std::pair<const char*, const char*> cases[] = {
        { "1.2", "1.2.0" },
        { "1.2.0.0", "1.2" },
        { "01.2", "1.2" },
        { "1.2+build.7", "1.2" }, // build metadata does not count
        { "1.0-beta.1", "1.0.0-beta.1" },
        { "0", "0.0" },
    };
    for (const auto& [a, b] : cases) {
        auto left = Version::parse(a);
        auto right = Version::parse(b);
        ASSERT_TRUE(left && right) << a << " / " << b;
        EXPECT_EQ(*left, *right) << a << " == " << b;
    }
}

TEST(Version, TextsThatAreNoVersion)
{
    for (const char* text : { "", "1.", ".1", "1..2", "v1.2", "1.2 ", " 1.2", "1.x", "1.0-", "1.0-beta..1", "1.0-be ta",
             "-1.0", "1.0-bêta", "18446744073709551616" }) {
        EXPECT_FALSE(Version::parse(text)) << '"' << text << '"';
    }
}

} // namespace
