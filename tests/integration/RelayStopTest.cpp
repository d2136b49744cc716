// The end of the relay process: exit reports, the orderly stop, and what may never happen
// (reports after a stop or after release, signals to reaped processes, zombies, leaked descriptors).

#include "RelayTestSupport.h"

#include "platform/async/MainContext.h"
#include "relay/Relay.h"
#include "support/BlockOn.h"

#include <csignal>

#include <sys/wait.h>

#include <gtest/gtest.h>

using namespace quillmar;
using namespace quillmar::test;
using nlohmann::json;

namespace {

// Every test starts with an emptied HOME, so nothing one relay leaves there can change how the
// next one behaves.
class RelayStopTest : public ::testing::Test {
protected:
    void SetUp() override { clearTestHome(); }

    // Launches and waits until the relay answers, so that its signal handling is in place.
    std::shared_ptr<Relay> launchAnswering(const FakeRelayRoot& root,
        std::chrono::milliseconds stopGracePeriod = Relay::defaultStopGracePeriod)
    {
        auto relay = Relay::create(freePort(), root.webRoot(), {}, stopGracePeriod);
        auto error = relay->launch();
        // A fatal gtest assertion needs a function that returns void, so these checks only record
        // a failure and the relay is handed back regardless.
        EXPECT_FALSE(error) << error->description;
        EXPECT_TRUE(blockOn(relay->waitUntilAnswering(std::chrono::seconds(15))));
        return relay;
    }
};

// One way for the fake relay to end. The behaviour goes into its JSON file, and status is the
// number the exit callback must receive: the exit code after a normal exit, the signal number
// after a kill. An exit code of 1 is thus expected as 1, and a SIGKILL as 9.
struct ExitCase {
    const char* name;
    json behaviour;
    std::int32_t status;
};
// gtest finds this through argument-dependent lookup, so it has to stay in the namespace of
// ExitCase.
void PrintTo(const ExitCase& c, std::ostream* stream) { *stream << c.name; }

class RelayExitReportTest : public RelayStopTest, public ::testing::WithParamInterface<ExitCase> { };

TEST_P(RelayExitReportTest, ReportedOnceOnTheMainContext)
{
    FakeRelayRoot root(GetParam().behaviour);
    auto relay = Relay::create(freePort(), root.webRoot(), {});
    std::vector<std::int32_t> reports;
    GThread* reportThread = nullptr;
    // Installed before launch because these relays end at once. The lambda refers to locals of the
    // test, which stay alive while the main context runs below.
    relay->onUnexpectedExit = [&](std::int32_t status) {
        reports.push_back(status);
        reportThread = g_thread_self();
        EXPECT_FALSE(relay->processId()) << "the process is cleared before the report";
    };
    ASSERT_FALSE(relay->launch());
    const pid_t pid = *relay->processId();

    ASSERT_TRUE(runMainContextUntil([&] { return !reports.empty(); }, std::chrono::seconds(20)));
    // The condition is never true, so this runs the main context for the full 300 ms and gives a
    // second report time to arrive. The exact comparison of the vector would then fail.
    runMainContextUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(reports, std::vector<std::int32_t> { GetParam().status });
    // The test thread is the one running the main context, so a report made from a helper thread
    // would show up as a different GThread.
    EXPECT_EQ(reportThread, g_thread_self());
    EXPECT_FALSE(relay->isRunning());
    EXPECT_TRUE(isReaped(pid));

    relay->stop(); // nothing left to stop
    // A stop that comes after the report changes no state. This differs from a stop that comes
    // between the exit and its report, where isStopping becomes true.
    EXPECT_FALSE(relay->isStopping());
}

INSTANTIATE_TEST_SUITE_P(Statuses, RelayExitReportTest,
    ::testing::Values(ExitCase { "exitCodeOne", { { "exit_after", 0 }, { "exit_code", 1 } }, 1 },
        ExitCase { "exitCodeZero", { { "exit_after", 0 }, { "exit_code", 0 } }, 0 },
        ExitCase { "killedBySignal", { { "exit_after", 0 }, { "kill_self_with", SIGKILL } }, SIGKILL },
        ExitCase { "abortedWithCoreSignal", { { "exit_after", 0 }, { "kill_self_with", SIGABRT } }, SIGABRT }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayStopTest, StopOnANeverLaunchedRelayReturnsAtOnce)
{
    FakeRelayRoot root(json::object());
    auto relay = Relay::create(freePort(), root.webRoot(), {});
    auto start = std::chrono::steady_clock::now();
    relay->stop();
    // Half a second is far below the default grace period, so any wait for a process would be
    // noticed.
    EXPECT_LT(secondsSince(start), 0.5);
    EXPECT_FALSE(relay->processId());
}

TEST_F(RelayStopTest, RelayThatEndsOneSecondAfterSigtermIsNotKilled)
{
    FakeRelayRoot root(json { { "on_sigterm", "handle" }, { "term_delay", 1.0 } });
    const auto marker = root.scratch("ended");
    // The marker path lies inside the root's own temporary folder and is known only once the root
    // exists. The behaviour is therefore written a second time, and this has to happen before the
    // launch.
    writeFile(root.webRoot() / "tools/relay/behaviour.json",
        json({ { "on_sigterm", "handle" }, { "term_delay", 1.0 }, { "term_marker", marker.string() } }).dump());
    auto relay = launchAnswering(root);
    std::vector<std::int32_t> reports;
    relay->onUnexpectedExit = [&](std::int32_t status) { reports.push_back(status); };
    const pid_t pid = *relay->processId();

    auto start = std::chrono::steady_clock::now();
    relay->stop();
    double elapsed = secondsSince(start);
    // The relay takes 1.0 s to end after SIGTERM, and the lower bound leaves 0.1 s of slack. The
    // upper bound of 10 s stays below the shipped 15 s grace period, so a stop that sat out the
    // whole period would fail here.
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 10.0);
    // Written by the relay's own SIGTERM handler right before it exits: it was not killed.
    EXPECT_EQ(readFile(marker), "ended after SIGTERM");
    EXPECT_TRUE(isReaped(pid)) << "stop collects the process it waited for";
    EXPECT_TRUE(relay->isStopping());
    EXPECT_FALSE(relay->processId());

    // An unwanted report could only be delivered while the main context runs, so it gets 300 ms
    // before the vector is checked.
    runMainContextUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(reports.empty());

    start = std::chrono::steady_clock::now();
    relay->stop();
    EXPECT_LT(secondsSince(start), 0.5) << "a second stop returns at once";
}

// A relay that ignores SIGTERM, stopped with the given grace period: it is killed once the
// period has passed, and not before.
void expectKilledAfterTheGracePeriod(const std::shared_ptr<Relay>& relay, double graceSeconds)
{
    std::vector<std::int32_t> reports;
    relay->onUnexpectedExit = [&](std::int32_t status) { reports.push_back(status); };
    const pid_t pid = *relay->processId();

    auto start = std::chrono::steady_clock::now();
    relay->stop();
    double elapsed = secondsSince(start);
    // With a grace period of 2.0 s the stop must take at least 1.9 s and less than 7.0 s; with
    // 15.0 s, at least 14.9 s and less than 20.0 s.
    EXPECT_GE(elapsed, graceSeconds - 0.1);
    EXPECT_LT(elapsed, graceSeconds + 5.0);
    // Stop does not wait after the kill; the process watch collects the killed relay.
    EXPECT_TRUE(runMainContextUntil([&] { return isReaped(pid); }, std::chrono::seconds(5)));
    EXPECT_TRUE(reports.empty());
    // The callback refers to the local vector, while the caller still owns the relay. Clearing it
    // keeps a later report from writing to a vector that is gone.
    relay->onUnexpectedExit = nullptr;
}

// The one test that waits the shipped grace period.
TEST_F(RelayStopTest, RelayThatIgnoresSigtermIsKilledAfterFifteenSeconds)
{
    FakeRelayRoot root(json { { "on_sigterm", "ignore" } });
    expectKilledAfterTheGracePeriod(launchAnswering(root), 15.0);
}

// The same deadline, shorter: what the test command also runs with the wall clock set back.
TEST_F(RelayStopTest, RelayThatIgnoresSigtermIsKilledAfterAShorterGracePeriod)
{
    FakeRelayRoot root(json { { "on_sigterm", "ignore" } });
    expectKilledAfterTheGracePeriod(launchAnswering(root, std::chrono::seconds(2)), 2.0);
}

TEST_F(RelayStopTest, StopAfterTheExitButBeforeItsReportSendsNothingAndReportsNothing)
{
    FakeRelayRoot root(json { { "exit_after", 0 }, { "exit_code", 4 } });
    auto relay = Relay::create(freePort(), root.webRoot(), {});
    std::vector<std::int32_t> reports;
    relay->onUnexpectedExit = [&](std::int32_t status) { reports.push_back(status); };
    ASSERT_FALSE(relay->launch());
    const pid_t pid = *relay->processId();

    // Wait for the exit without running the main context, so the report is still pending.
    auto start = std::chrono::steady_clock::now();
    // The check leaves the zombie uncollected, so polling does not disturb the state under test.
    // Sleeping with g_usleep dispatches no main context sources.
    while (!isUnreapedZombie(pid) && secondsSince(start) < 20)
        g_usleep(2000);
    ASSERT_TRUE(isUnreapedZombie(pid));
    // The exit has to be noticed here although its report has not been delivered.
    EXPECT_FALSE(relay->isRunning());

    start = std::chrono::steady_clock::now();
    relay->stop();
    EXPECT_LT(secondsSince(start), 0.5);
    // The stop came before the report, so the exit counts as part of a stop and the callback stays
    // silent.
    EXPECT_TRUE(relay->isStopping());
    EXPECT_TRUE(isReaped(pid));

    runMainContextUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_TRUE(reports.empty());
}

TEST_F(RelayStopTest, ReleasedRelayReportsNothingAndItsProcessIsStillReaped)
{
    FakeRelayRoot root(json { { "exit_after", 0.5 }, { "exit_code", 1 } });
    auto relay = Relay::create(freePort(), root.webRoot(), {});
    bool reported = false;
    relay->onUnexpectedExit = [&reported](std::int32_t) { reported = true; };
    ASSERT_FALSE(relay->launch());
    const pid_t pid = *relay->processId();
    // Drops the test's only reference while the process still has about half a second to run. The
    // flag captured by the callback outlives the relay, so a late call would be seen.
    relay.reset();

    EXPECT_FALSE(isReaped(pid)) << "releasing does not stop the process";
    // Collecting the process depends on the main context, which must keep running after the relay
    // object has been released.
    EXPECT_TRUE(runMainContextUntil([&] { return isReaped(pid); }, std::chrono::seconds(20)));
    runMainContextUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(reported);
}

TEST_F(RelayStopTest, HundredLaunchStopCyclesLeaveNoZombieAndNoDescriptor)
{
    // With a null delay the fake relay never starts to answer, so each cycle stops a process that
    // may still be starting up.
    FakeRelayRoot root(json { { "listen_after", nullptr } });
    // Returns the process id for the checks after the loop, or 0 if there was no process. The
    // relay object is released at the end of each cycle.
    auto cycle = [&]() -> pid_t {
        auto relay = Relay::create(freePort(), root.webRoot(), {});
        auto error = relay->launch();
        EXPECT_FALSE(error) << error->description;
        pid_t pid = relay->processId().value_or(0);
        relay->stop();
        return pid;
    };
    cycle(); // the main context's own descriptors appear on first use
    runMainContextUntil([] { return false; }, std::chrono::milliseconds(100));
    // Taken after the warm-up cycle, so descriptors that are opened once and kept do not count as
    // leaks.
    const std::size_t descriptorsBefore = openDescriptorCount();

    std::vector<pid_t> pids;
    for (int round = 0; round < 100; ++round) {
        pids.push_back(cycle());
        // One pass that does not block lets sources that are already due run between rounds,
        // instead of all of them piling up until the end.
        g_main_context_iteration(nullptr, FALSE);
    }
    runMainContextUntil([] { return false; }, std::chrono::milliseconds(300));

    for (pid_t pid : pids) {
        ASSERT_NE(pid, 0);
        EXPECT_TRUE(isReaped(pid)) << pid;
    }
    // Zeroed so that a process id of 0 afterwards clearly means that no child had ended.
    siginfo_t info {};
    // Asks about all children without collecting them. Two answers are fine: ECHILD when there are
    // no children at all, or success with process id 0 when the remaining ones are still running.
    int result = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    EXPECT_TRUE((result < 0 && errno == ECHILD) || (result == 0 && info.si_pid == 0)) << "a zombie child is left";
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}

} // namespace
