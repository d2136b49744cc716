// Waiting for a launched relay to answer.

#include "RelayTestSupport.h"

#include "platform/async/MainContext.h"
#include "relay/Relay.h"
#include "support/BlockOn.h"

#include <gtest/gtest.h>

using namespace quillmar;
using namespace quillmar::test;
using nlohmann::json;

namespace {

// Each test starts with an emptied HOME and drives the wait through blockOn, which turns the
// asynchronous answer into a plain result.
class RelayWaitTest : public ::testing::Test {
protected:
    void SetUp() override { clearTestHome(); }
};

TEST_F(RelayWaitTest, RelayThatAnswersAfterASecondIsWaitedFor)
{
    FakeRelayRoot root(json { { "listen_after", 1.0 } });
    auto relay = Relay::create(freePort(), root.webRoot(), {});
    ASSERT_FALSE(relay->launch());

    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(blockOn(relay->waitUntilAnswering(std::chrono::seconds(15))));
    double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 1.0);
    // The relay starts listening after 1.0 s. Ending before 8 s shows that the wait noticed the
    // answer and did not run on towards its 15 s deadline.
    EXPECT_LT(elapsed, 8.0);
    EXPECT_TRUE(relay->isRunning());
    relay->stop();
}

TEST_F(RelayWaitTest, RelayThatExitsBeforeAnsweringEndsTheWaitAtOnce)
{
    FakeRelayRoot root(json { { "exit_after", 0.3 }, { "exit_code", 2 } });
    auto relay = Relay::create(freePort(), root.webRoot(), {});
    std::vector<std::int32_t> reports;
    relay->onUnexpectedExit = [&](std::int32_t status) { reports.push_back(status); };
    ASSERT_FALSE(relay->launch());

    auto start = std::chrono::steady_clock::now();
    // The relay exits after 0.3 s, so false has to come from the exit and not from the 15 s limit.
    EXPECT_FALSE(blockOn(relay->waitUntilAnswering(std::chrono::seconds(15))));
    EXPECT_LT(secondsSince(start), 8.0) << "the wait must not run to its deadline";
    EXPECT_FALSE(relay->isRunning());
    // The report may arrive during the wait above or only now; this covers both, since the
    // condition looks at what has been collected so far.
    ASSERT_TRUE(runMainContextUntil([&] { return !reports.empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(reports, std::vector<std::int32_t> { 2 });
}

TEST_F(RelayWaitTest, RelayThatNeverAnswersIsGivenUpAtTheDeadline)
{
    FakeRelayRoot root(json { { "listen_after", nullptr } });
    auto relay = Relay::create(freePort(), root.webRoot(), {});
    ASSERT_FALSE(relay->launch());

    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(blockOn(relay->waitUntilAnswering(std::chrono::seconds(1))));
    double elapsed = secondsSince(start);
    // The wait may not give up before its full second, even though no answer will ever come. The
    // upper bound allows 3 s for a last attempt and a slow machine.
    EXPECT_GE(elapsed, 1.0);
    EXPECT_LT(elapsed, 4.0);
    EXPECT_TRUE(relay->isRunning()) << "a wait that gives up leaves the process alone";
    relay->stop();
}

TEST_F(RelayWaitTest, WaitWithoutALaunchedProcessIsFalse)
{
    FakeRelayRoot root(json::object());
    auto relay = Relay::create(freePort(), root.webRoot(), {});
    // Nothing was launched, so there is nothing that could answer and the result is false.
    EXPECT_FALSE(blockOn(relay->waitUntilAnswering(std::chrono::seconds(5))));
}

} // namespace
