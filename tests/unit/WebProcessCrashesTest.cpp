#include "webview/WebProcessCrashes.h"

#include "RecordingDoubles.h"
#include "shell/Shell.h"
#include "webview/Coordinator.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <vector>

using namespace quillmar;
using namespace quillmar::testing;
using namespace std::chrono_literals;

namespace {

TEST(WebProcessCrashes, TheThirdCrashWithinAMinuteStopsTheReloads)
{
    struct Case {
        const char* label;
        std::vector<std::chrono::milliseconds> crashes; // after the start
        std::vector<bool> reloads; // the answer to each
    };
    const Case cases[] = {
        { "one crash", { 0ms }, { true } },
        { "three at once", { 0ms, 10ms, 20ms }, { true, true, false } },
        { "the third just within the minute", { 0ms, 30s, 59999ms }, { true, true, false } },
        { "the third a minute after the first", { 0ms, 30s, 60s }, { true, true, true } },
        { "spread out", { 0ms, 50s, 100s, 150s, 200s }, { true, true, true, true, true } },
        { "a burst after a quiet spell", { 0ms, 10min, 10min + 1s, 10min + 2s }, { true, true, true, false } },
        { "still failing after that", { 0ms, 1s, 2s, 3s }, { true, true, false, false } },
    };
    const auto start = WebProcessCrashes::Clock::now();
    for (const auto& c : cases) {
        WebProcessCrashes crashes;
        std::vector<bool> reloads;
        for (auto after : c.crashes)
            reloads.push_back(crashes.reloadAfterCrash(start + after));
        EXPECT_EQ(reloads, c.reloads) << c.label;
    }
}

TEST(WebProcessCrashes, AfterTheUserAsksAgainTheCountStartsAfresh)
{
    const auto start = WebProcessCrashes::Clock::now();
    WebProcessCrashes crashes;
    EXPECT_TRUE(crashes.reloadAfterCrash(start));
    EXPECT_TRUE(crashes.reloadAfterCrash(start + 1s));
    EXPECT_FALSE(crashes.reloadAfterCrash(start + 2s));
    crashes.forget();
    EXPECT_TRUE(crashes.reloadAfterCrash(start + 3s));
    EXPECT_TRUE(crashes.reloadAfterCrash(start + 4s));
    EXPECT_FALSE(crashes.reloadAfterCrash(start + 5s));
}

TEST(WebProcessCrashes, TheCoordinatorDropsTheDeadPagesCommandStates)
{
    auto shell = Shell::create(ShellConfig {}, ShellServices { std::make_shared<RecordingWorkspace>(), std::make_shared<RecordingAlerts>(), {}, {} });
    Coordinator coordinator { "http://127.0.0.1:48852/", shell };
    const auto start = WebProcessCrashes::Clock::now();
    for (int crash = 0; crash < 3; ++crash) {
        shell->applyCommandStates(nlohmann::json::array({ { { "id", "file.open" }, { "enabled", true } } }));
        EXPECT_EQ(coordinator.didTerminateWebProcess(start + std::chrono::seconds(crash)), crash < 2) << crash;
        EXPECT_TRUE(shell->commands().state().empty()) << crash;
    }
    coordinator.forgetWebProcessCrashes();
    EXPECT_TRUE(coordinator.didTerminateWebProcess(start + 3s));
}

} // namespace
