#include "platform/async/MainContext.h"
#include "support/BlockOn.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace quillmar;

namespace {

bool onMainContext()
{
    return g_main_context_is_owner(g_main_context_default());
}

Task<int> answerAfter(std::chrono::milliseconds delay, int value, std::vector<bool>* contexts)
{
    contexts->push_back(onMainContext());
    co_await sleepFor(delay);
    contexts->push_back(onMainContext());
    co_return value;
}

Task<void> record(std::vector<std::string>* log, std::string name, std::chrono::milliseconds delay,
    std::vector<bool>* contexts)
{
    log->push_back(name + " begins");
    int value = co_await answerAfter(delay, 7, contexts);
    contexts->push_back(onMainContext());
    log->push_back(name + " ends with " + std::to_string(value));
}

TEST(Task, EveryStepRunsOnTheMainContext)
{
    std::vector<bool> contexts;
    std::vector<std::string> log;
    bool done = false;
    auto body = [](std::vector<std::string>* log, std::vector<bool>* contexts, bool* done) -> Task<void> {
        co_await record(log, "a", std::chrono::milliseconds(5), contexts);
        *done = true;
    };
    spawn(body(&log, &contexts, &done));
    EXPECT_TRUE(log.empty()) << "spawn starts the task on a later turn of the main context";
    iterateMainContextUntil([&] { return done; });
    ASSERT_EQ(contexts.size(), 3u);
    for (bool owner : contexts)
        EXPECT_TRUE(owner);
}

TEST(Task, TwoTasksInterleaveByTheirWaits)
{
    std::vector<bool> contexts;
    std::vector<std::string> log;
    spawn(record(&log, "slow", std::chrono::milliseconds(60), &contexts));
    spawn(record(&log, "fast", std::chrono::milliseconds(5), &contexts));
    iterateMainContextUntil([&] { return log.size() == 4; });
    EXPECT_EQ(log, (std::vector<std::string> { "slow begins", "fast begins", "fast ends with 7", "slow ends with 7" }));
}

TEST(Task, ExceptionsReachTheAwaiter)
{
    auto failing = []() -> Task<int> {
        co_await sleepFor(std::chrono::milliseconds(1));
        throw std::runtime_error("probe failed");
    };
    EXPECT_THROW(blockOn(failing()), std::runtime_error);
}

TEST(Task, PostFromAnotherThreadRunsOnTheMainContext)
{
    bool ranOnMain = false;
    bool ran = false;
    std::thread worker([&] {
        postToMainContext([&] {
            ranOnMain = onMainContext();
            ran = true;
        });
    });
    worker.join();
    iterateMainContextUntil([&] { return ran; });
    EXPECT_TRUE(ranOnMain);
}

} // namespace
