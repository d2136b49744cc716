// Built with AddressSanitizer and LeakSanitizer: a frame that is not freed after its task
// ends shows up as a leak, one that is freed too early as a use after free.

#include "platform/async/MainContext.h"
#include "support/BlockOn.h"

#include <gtest/gtest.h>

#include <memory>

using namespace quillmar;

namespace {

// Counts live instances; one lives in every frame below.
struct Tracked {
    static inline int alive = 0;
    Tracked() { ++alive; }
    Tracked(const Tracked&) { ++alive; }
    ~Tracked() { --alive; }
};

Task<int> leaf(int value)
{
    Tracked inFrame;
    co_await sleepFor(std::chrono::milliseconds(1));
    co_return value * 2;
}

Task<void> parent(std::shared_ptr<int> sum)
{
    Tracked inFrame;
    *sum += co_await leaf(1);
    *sum += co_await leaf(2);
}

TEST(TaskLifetime, SpawnedFramesAreFreedWhenTheyEnd)
{
    auto sum = std::make_shared<int>(0);
    for (int i = 0; i < 50; ++i)
        spawn(parent(sum));
    iterateMainContextUntil([&] { return *sum == 50 * 6; });
    EXPECT_EQ(Tracked::alive, 0);
    EXPECT_EQ(sum.use_count(), 1) << "a finished frame still holds its parameters";
}

TEST(TaskLifetime, BlockOnFreesTheFrameAndReturnsTheValue)
{
    EXPECT_EQ(blockOn(leaf(21)), 42);
    EXPECT_EQ(Tracked::alive, 0);
}

Task<void> sleepThenSet(bool* flag)
{
    co_await sleepFor(std::chrono::milliseconds(5));
    *flag = true;
}

Task<void> awaitOther(Task<void>* inner) { co_await std::move(*inner); }

TEST(TaskLifetime, DestroyingAWaitingTaskCancelsItsTimer)
{
    bool resumed = false;
    {
        auto inner = sleepThenSet(&resumed);
        auto outer = awaitOther(&inner);
        auto handle = outer.release();
        handle.resume(); // runs into the sleep of `inner`
        handle.destroy(); // abandon the outer frame
    } // `inner` is destroyed while it sleeps
    // Run the main context past the timer's deadline: nothing may be resumed.
    bool timerPassed = false;
    g_timeout_add(30, [](gpointer data) -> gboolean { *static_cast<bool*>(data) = true; return G_SOURCE_REMOVE; }, &timerPassed);
    iterateMainContextUntil([&] { return timerPassed; });
    EXPECT_FALSE(resumed);
}

} // namespace
