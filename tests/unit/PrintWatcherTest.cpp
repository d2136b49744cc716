// The print watcher over a scripted relay status: what it holds, when it lets go, and which
// ends it announces.

#include "RecordingDoubles.h"

#include "platform/async/MainContext.h"
#include "shell/PrintWatcher.h"
#include "shell/Shell.h"
#include "support/TestEnvironment.h"
#include "support/ShellTestAccess.h"

#include <gtest/gtest.h>

#include <deque>

using namespace quillmar;
using namespace quillmar::testing;
using namespace std::chrono_literals;

namespace {

using Observation = std::optional<PrintJob>;

// The relay's answers in order; the last one repeats once the script has run out.
struct StatusScript {
    std::deque<Observation> answers;
    // Stays empty until the first scripted answer is taken, so a script without answers acts like
    // a relay that cannot be reached.
    Observation last;
    // Counts the questions asked. The tests use it as their clock, waiting for a number of
    // requests and not for a length of time.
    int requests = 0;
};

// The pointer is taken by value so that the coroutine holds its own share of the script, even if
// the fixture goes away while a request is pending.
Task<Observation> answerFrom(std::shared_ptr<StatusScript> script)
{
    ++script->requests;
    if (!script->answers.empty()) {
        script->last = script->answers.front();
        script->answers.pop_front();
    }
    co_return script->last;
}

PrintJob job(std::string state, std::string file = "benchy.gcode") { return { std::move(state), std::move(file) }; }

// Builds a watcher around a real shell, with recording doubles for the inhibitor and notifier and
// the script in place of the relay. Nothing is asked until showPage() puts the shell into its
// running phase.
struct PrintWatcherFixture {
    std::shared_ptr<StatusScript> script = std::make_shared<StatusScript>();
    std::shared_ptr<RecordingInhibitor> inhibitor = std::make_shared<RecordingInhibitor>();
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    bool focused = false;
    std::shared_ptr<Shell> shell = Shell::create(ShellConfig { 48852, {} }, ShellServices {});
    std::shared_ptr<PrintWatcher> watcher;

    explicit PrintWatcherFixture(std::vector<Observation> answers)
    {
        script->answers.assign(answers.begin(), answers.end());
        PrintWatcherServices services;
        services.inhibitor = inhibitor;
        services.notifier = notifier;
        // Captures the fixture itself, so a test can change focused at any moment and the next
        // call sees it. A fixture must therefore not be copied or moved once built.
        services.windowIsFocused = [this] { return focused; };
        services.printJob = [script = script](std::int64_t) { return answerFrom(script); };
        // The 1ms interval keeps many polls within a short test.
        watcher = PrintWatcher::create(shell, std::move(services), 1ms);
    }

    void showPage() { ShellTestAccess::setPhase(*shell, Running { shell->relayURL() }); }

    // Lets the watcher ask `count` more times.
    void polls(int count)
    {
        // The target is relative to the requests made so far, so polls() can be called repeatedly.
        // It is reached as soon as the last request has been made, when its answer may not yet
        // have been acted on; tests therefore ask for more polls than they have answers to check.
        int target = script->requests + count;
        // On a timeout the ASSERT leaves only this helper. The failure is recorded, but the
        // calling test carries on.
        ASSERT_TRUE(runMainContextUntil([&] { return script->requests >= target; }, 5s));
    }
};

struct SequenceCase {
    const char* name;
    std::vector<Observation> answers;
    std::vector<std::string> inhibitorCalls;
    std::vector<std::string> notifications;
};
// GoogleTest finds this by argument lookup and prints the case name; otherwise it would fall back
// to dumping the bytes of the struct.
void PrintTo(const SequenceCase& c, std::ostream* stream) { *stream << c.name; }

// What the recording inhibitor notes when a hold begins; the tests compare whole call lists
// against it.
const std::string held = "inhibit: A print is running";

class PrintWatcherSequence : public ::testing::TestWithParam<SequenceCase> { };

TEST_P(PrintWatcherSequence, HoldsWhileAPrintRunsAndAnnouncesItsEndOnce)
{
    PrintWatcherFixture f(GetParam().answers);
    f.showPage();
    // Through the script, then the last answer several times more: nothing is repeated.
    f.polls(static_cast<int>(GetParam().answers.size()) + 5);
    EXPECT_EQ(f.inhibitor->calls, GetParam().inhibitorCalls);
    EXPECT_EQ(f.notifier->titles, GetParam().notifications);
    for (const auto& id : f.notifier->ids)
        EXPECT_EQ(id, "print-ended");
    // The watcher must agree with the recorded calls: it is holding exactly when the last call was
    // a hold. The empty() test comes first because back() must not be called on an empty vector.
    EXPECT_EQ(f.watcher->isInhibiting(), !f.inhibitor->calls.empty() && f.inhibitor->calls.back() == held);
}

// The columns are name, answers, inhibitor calls and notifications. In "unansweredInBetween" the
// first "printing" takes the hold, the first missing answer releases it, the next "printing" takes
// it again and "finished" releases it, which makes four calls but a single announcement. A pause
// keeps the hold, so "failedAfterAPause" has one pair only. The names become part of the test
// names and may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, PrintWatcherSequence,
    ::testing::Values(
        SequenceCase { "finished", { job("printing"), job("finished") }, { held, "uninhibit" }, { "Print finished: benchy.gcode" } },
        SequenceCase { "failedAfterAPause", { job("printing"), job("paused"), job("printing"), job("error") },
            { held, "uninhibit" }, { "Print failed: benchy.gcode" } },
        SequenceCase { "cancelledWhilePaused", { job("paused"), job("cancelled") }, { held, "uninhibit" },
            { "Print cancelled: benchy.gcode" } },
        SequenceCase { "stillPrinting", { job("printing") }, { held }, {} },
        // Attached to a relay whose print ended before: nothing to hold, nothing to say.
        SequenceCase { "endedBeforeItWasSeen", { job("idle"), job("finished") }, {}, {} },
        // The relay could not be asked for a while: let go, but still announce the end.
        SequenceCase { "unansweredInBetween", { job("printing"), std::nullopt, std::nullopt, job("printing"), job("finished") },
            { held, "uninhibit", held, "uninhibit" }, { "Print finished: benchy.gcode" } },
        SequenceCase { "unansweredAtTheEnd", { job("printing"), std::nullopt }, { held, "uninhibit" }, {} },
        // A relay started anew reports idle: the print is gone, but it did not end as such.
        SequenceCase { "backToIdle", { job("printing"), job("idle") }, { held, "uninhibit" }, {} },
        SequenceCase { "twoPrintsInARow",
            { job("printing", "a.gcode"), job("finished", "a.gcode"), job("printing", "b.gcode"), job("cancelled", "b.gcode") },
            { held, "uninhibit", held, "uninhibit" }, { "Print finished: a.gcode", "Print cancelled: b.gcode" } },
        SequenceCase { "noFileName", { job("printing", ""), job("error", "") }, { held, "uninhibit" }, { "Print failed" } },
        SequenceCase { "unknownEndState", { job("printing"), job("exploded") }, { held, "uninhibit" }, {} }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrintWatcher, NoNotificationForAPrintThatEndsWhileTheWindowHasFocus)
{
    PrintWatcherFixture f({ job("printing", "a.gcode"), job("finished", "a.gcode"), job("printing", "b.gcode") });
    f.showPage();
    // Set before the main context runs again, so the end of a.gcode is met with the window in
    // focus.
    f.focused = true;
    f.polls(3);
    EXPECT_TRUE(f.notifier->titles.empty());
    EXPECT_TRUE(f.watcher->isInhibiting()) << "the next print is held as ever";

    f.focused = false;
    // The script has run out and was repeating "printing" for b.gcode; this single new answer ends
    // that print and then repeats in turn.
    f.script->answers = { job("cancelled", "b.gcode") };
    f.polls(3);
    EXPECT_EQ(f.notifier->titles, std::vector<std::string> { "Print cancelled: b.gcode" });
}

TEST(PrintWatcher, AsksOnlyWhileThePageIsShownAndLetsGoWhenItIsNot)
{
    PrintWatcherFixture f({ job("printing") });
    // The condition never holds, so this simply runs the main context for the full 50ms.
    runMainContextUntil([] { return false; }, 50ms);
    EXPECT_EQ(f.script->requests, 0) << "starting: nothing to ask";

    f.showPage();
    f.polls(2);
    ASSERT_TRUE(f.watcher->isInhibiting());
    f.showPage(); // the same phase assigned again changes nothing
    EXPECT_TRUE(f.watcher->isInhibiting());

    // The relay stopped: the inhibitor goes at once, and the asking stops.
    ShellTestAccess::setPhase(*f.shell, Blocked { "Quillmar's relay stopped", "", false });
    EXPECT_FALSE(f.watcher->isInhibiting());
    EXPECT_EQ(f.inhibitor->calls, (std::vector<std::string> { held, "uninhibit" }));
    // Gives a request already under way time to finish, so that the count taken next is a fair
    // starting point for showing that no more follow.
    runMainContextUntil([] { return false; }, 30ms);
    int asked = f.script->requests;
    runMainContextUntil([] { return false; }, 50ms);
    EXPECT_EQ(f.script->requests, asked);

    // A print that ended while the page was away is not announced when it comes back.
    f.script->answers = { job("finished") };
    f.showPage();
    f.polls(3);
    EXPECT_TRUE(f.notifier->titles.empty());
    EXPECT_FALSE(f.watcher->isInhibiting());
}

TEST(PrintWatcher, StopLetsGoForGood)
{
    PrintWatcherFixture f({ job("printing") });
    f.showPage();
    f.polls(2);
    ASSERT_TRUE(f.watcher->isInhibiting());
    f.watcher->stop();
    EXPECT_EQ(f.inhibitor->calls, (std::vector<std::string> { held, "uninhibit" }));
    // Passes through another phase first, because assigning the running phase again would be no
    // change and could not show that the watcher has stopped listening.
    ShellTestAccess::setPhase(*f.shell, Starting {});
    f.showPage();
    runMainContextUntil([] { return false; }, 50ms);
    // Still the hold and release from before; stop() cannot be undone by showing the page.
    EXPECT_EQ(f.inhibitor->calls.size(), 2u);
}

TEST(PrintWatcher, EndTitles)
{
    EXPECT_EQ(PrintWatcher::endTitle(job("finished", "a b.gcode")), "Print finished: a b.gcode");
    EXPECT_EQ(PrintWatcher::endTitle(job("error", "x.g")), "Print failed: x.g");
    EXPECT_EQ(PrintWatcher::endTitle(job("cancelled", "y.gco")), "Print cancelled: y.gco");
    // The file name is present in these jobs, so the missing title comes from the state alone.
    // "Finished" shows that case counts.
    for (const char* state : { "idle", "printing", "paused", "Finished", "" })
        EXPECT_EQ(PrintWatcher::endTitle(job(state)), std::nullopt) << state;
}

} // namespace
