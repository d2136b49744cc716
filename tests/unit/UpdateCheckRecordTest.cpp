#include "updates/UpdateCheckRecord.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace quillmar;
using namespace quillmar::testing;
using namespace std::chrono_literals;

namespace {

TEST(UpdateCheckRecord, ADayMustPassBetweenScheduledChecks)
{
    auto folder = makeTemporaryFolder("quillmar-record");
    UpdateCheckRecord record(folder / "state" / "last-update-check");
    const auto now = UpdateCheckRecord::Clock::time_point(1'800'000'000s);
    EXPECT_TRUE(record.isDue(now, 24h)) << "never checked";

    record.remember(now - 23h);
    EXPECT_EQ(record.lastCheck(), now - 23h);
    EXPECT_FALSE(record.isDue(now, 24h));
    record.remember(now - 24h);
    EXPECT_TRUE(record.isDue(now, 24h));
    record.remember(now + 48h);
    EXPECT_TRUE(record.isDue(now, 24h)) << "a time ahead of the clock (set back since) does not hold checks off";
}

TEST(UpdateCheckRecord, ContentsThatAreNoTimeCountAsNeverChecked)
{
    auto folder = makeTemporaryFolder("quillmar-record");
    auto file = folder / "last-update-check";
    UpdateCheckRecord record(file);
    for (const char* contents : { "", "\n", "yesterday", "1800000000.5", " 1800000000", "99999999999999999999",
             "200000000000", "0x6B49D200" }) {
        std::ofstream(file, std::ios::trunc) << contents;
        EXPECT_FALSE(record.lastCheck()) << '"' << contents << '"';
        EXPECT_TRUE(record.isDue(UpdateCheckRecord::Clock::now(), 24h)) << '"' << contents << '"';
    }
    std::ofstream(file, std::ios::trunc) << "1800000000\n";
    EXPECT_EQ(record.lastCheck(), UpdateCheckRecord::Clock::time_point(1'800'000'000s));
}

} // namespace
