// The start sequence over real processes: stand-in relays launched from a copied resources
// folder, real HTTP on free loopback ports, the log under a temporary HOME.

#include "platform/async/MainContext.h"
#include "relay/Relay.h"
#include "shell/BlockedTexts.h"
#include "shell/Shell.h"
#include "support/TestEnvironment.h"
#include "support/BlockOn.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <gio/gio.h>

using namespace quillmar;
using namespace quillmar::testing;
using namespace std::chrono_literals;

namespace {

// One script plays every relay and stranger in these tests: OutsideProgram runs it from here, and
// SetUp copies it to where the Shell looks for its own relay.
const std::filesystem::path scriptedRelay = std::filesystem::path(QUILLMAR_TESTS_DIR) / "integration/fixtures/scripted_relay.py";

// A program the test starts itself on the port, outside any Shell.
struct OutsideProgram {
    GSubprocess* process = nullptr;

    // argv holds bare pointers into portText and arguments, so both must live until the launch
    // below has taken its copy. The loop goes by reference for the same reason: c_str() of a loop
    // copy would dangle.
    OutsideProgram(std::int64_t port, std::vector<std::string> arguments)
    {
        std::vector<const char*> argv { "/usr/bin/python3", "-I", "-B", scriptedRelay.c_str(), "--port" };
        std::string portText = std::to_string(port);
        argv.push_back(portText.c_str());
        for (auto& argument : arguments)
            argv.push_back(argument.c_str());
        // g_subprocess_newv has no count parameter and reads the list up to this null.
        argv.push_back(nullptr);
        process = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_NONE, nullptr);
        // Ready once it accepts connections.
        runMainContextUntil([&] { return blockOn(Relay::probe(port)).kind != ProbeOutcome::Kind::Free; }, 10s);
    }
    // The wait after the kill matters: when the destructor returns, the process has ended and its
    // port is no longer held, which TryAgainRepeatsTheSequenceFromTheProbe needs for its second
    // start.
    ~OutsideProgram()
    {
        g_subprocess_force_exit(process);
        g_subprocess_wait(process, nullptr, nullptr);
        g_object_unref(process);
    }
    bool running() const { return processExists(std::stoi(g_subprocess_get_identifier(process))); }
};

// GoogleTest builds a new fixture for each test. The members initialise in the order they are
// declared, so prefix must stay above resources, and resources above script.
struct ShellStart : ::testing::Test {
    std::filesystem::path home = temporaryHome();
    std::filesystem::path prefix = makeTemporaryFolder("quillmar-prefix");
    std::filesystem::path resources = prefix / "share/quillmar";
    std::filesystem::path script = resources / "web/tools/relay/quill_relay.py";
    std::int64_t port = unusedPort();

    void SetUp() override
    {
        // A log already in this home would defeat the checks that nothing was logged.
        std::filesystem::remove_all(home / "Library");
        // copy_file neither creates folders nor replaces an existing file, so the folders come
        // first and the target must not be there yet.
        std::filesystem::create_directories(script.parent_path());
        std::filesystem::copy_file(scriptedRelay, script);
    }

    // The arguments are handed on to the relay the Shell launches, where --mode picks the script's
    // behaviour. The resources path is captured as a copy, so the service does not refer back to
    // the fixture.
    std::shared_ptr<Shell> makeShell(std::vector<std::string> relayArguments = {},
        std::chrono::seconds answerTimeLimit = ShellConfig::defaultRelayAnswerTimeLimit)
    {
        ShellServices services;
        services.resourcesFolder = [folder = resources] { return std::optional(folder); };
        ShellConfig config { port, std::move(relayArguments) };
        config.relayAnswerTimeLimit = answerTimeLimit;
        return Shell::create(std::move(config), std::move(services));
    }

    // Null in any phase but Blocked. The pointer leads into the Shell's own phase, so it must not
    // be used after the phase has changed.
    static const Blocked* blocked(const std::shared_ptr<Shell>& shell) { return std::get_if<Blocked>(&shell->phase()); }

    // Runs the sequence until it leaves the starting phase.
    static void settle(const std::shared_ptr<Shell>& shell, std::chrono::milliseconds limit = 25s)
    {
        // A fatal assertion leaves only this function; the calling test goes on with the Shell
        // still starting.
        ASSERT_TRUE(runMainContextUntil([&] { return !std::holds_alternative<Starting>(shell->phase()); }, limit));
    }

    std::string logPath() const { return (home / "Library/Logs/Quillmar/relay.log").string(); }
};

TEST_F(ShellStart, AnOwnRelayAnswersAndTheWindowShowsItsPage)
{
    // start() only sets the sequence going: the phase is still Starting when it returns, and moves
    // on once settle runs the main context.
    auto shell = makeShell({ "--mode", "ours" });
    shell->start();
    EXPECT_TRUE(std::holds_alternative<Starting>(shell->phase()));
    settle(shell);
    EXPECT_EQ(shell->phase(), Phase { Running { "http://127.0.0.1:" + std::to_string(port) + "/" } });
    ASSERT_NE(shell->relay(), nullptr);
    auto pid = *shell->relay()->processId();
    EXPECT_TRUE(processExists(pid));

    // Start while running starts nothing.
    int notifications = 0;
    // Subscribed after settling, so the count covers the second start() alone.
    auto subscription = shell->phaseChanged().subscribe([&] { ++notifications; });
    shell->start();
    EXPECT_EQ(notifications, 0);
    EXPECT_EQ(*shell->relay()->processId(), pid);

    // No main context runs between this and the next check, so stop() has to return with the
    // process already ended.
    shell->relay()->stop();
    EXPECT_FALSE(processExists(pid));
}

TEST_F(ShellStart, ARelayStartedElsewhereIsOfferedAndSurvives)
{
    auto requests = prefix / "requests.txt";
    // Without a version in its answer the relay is offered as "unknown version". The script writes
    // its requests to the file, one line each, which countRequests relies on.
    OutsideProgram elsewhere(port, { "--mode", "ours", "--no-version", "--requests", requests.string() });
    auto shell = makeShell();
    shell->start();
    settle(shell);
    EXPECT_EQ(shell->phase(), Phase { BlockedTexts::alreadyRunning("unknown version", port) });
    ASSERT_TRUE(blocked(shell)->canAttach);
    EXPECT_TRUE(blocked(shell)->detail.starts_with("A Quillmar relay (unknown version) is already on port " + std::to_string(port) + ", started"));
    EXPECT_EQ(shell->relay(), nullptr);

    auto countRequests = [&] {
        std::ifstream file(requests);
        return std::count(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>(), '\n');
    };
    // The start sequence has already probed the relay, so only the difference across attach()
    // tells anything. attach() also reaches Running at once, without settle.
    auto before = countRequests();
    shell->attach();
    EXPECT_EQ(shell->phase(), Phase { Running { shell->relayURL() } });
    EXPECT_EQ(shell->relay(), nullptr);
    EXPECT_EQ(countRequests(), before) << "attaching probes nothing";

    // Destroying the Shell here, while the outside relay is still in scope, shows that the Shell's
    // end does not take that relay with it.
    shell.reset();
    EXPECT_TRUE(elsewhere.running()) << "a relay started elsewhere is never stopped";
}

TEST_F(ShellStart, AForeignServerIsReportedAndLeftAlone)
{
    OutsideProgram foreign(port, { "--mode", "notfound" });
    auto shell = makeShell();
    shell->start();
    settle(shell);
    EXPECT_EQ(shell->phase(), Phase { BlockedTexts::portInUse(port, "it does not answer as a Quillmar relay") });
    // The check above compares with BlockedTexts itself and would follow a change of wording
    // there; this one holds the sentence word for word.
    EXPECT_EQ(blocked(shell)->detail,
        "Another program is listening on 127.0.0.1:" + std::to_string(port)
            + ", the port Quillmar's relay needs (it does not answer as a Quillmar relay). Quit that program and click Try Again.");
    EXPECT_TRUE(foreign.running());
    // Stronger than running(): the process must still answer on the port, not merely exist.
    EXPECT_EQ(blockOn(Relay::probe(port)).kind, ProbeOutcome::Kind::Other) << "the server still answers";
}

TEST_F(ShellStart, MissingScriptOrResources)
{
    // The resources folder stays and only the script goes, which must give another message than
    // having no folder at all, tried below.
    std::filesystem::remove(script);
    auto shell = makeShell();
    shell->start();
    settle(shell);
    EXPECT_EQ(shell->phase(), (Phase { Blocked { "Quillmar could not start its relay",
                                  "the relay is missing from the app bundle (" + script.string()
                                      + ")\n\nThe relay runs with /usr/bin/python3.",
                                  false } }));
    EXPECT_FALSE(std::filesystem::exists(logPath())) << "nothing is launched, nothing logged";

    ShellServices noResources;
    noResources.resourcesFolder = [] { return std::optional<std::filesystem::path>(); };
    auto incomplete = Shell::create(ShellConfig { port, {} }, noResources);
    incomplete->start();
    settle(incomplete);
    EXPECT_EQ(incomplete->phase(), (Phase { Blocked { "Quillmar is incomplete", "The app bundle has no Resources folder.", false } }));
}

TEST_F(ShellStart, ARelayThatExitsAtOnceIsReportedWithItsStatus)
{
    auto shell = makeShell({ "--mode", "exit", "--status", "3" });
    shell->start();
    settle(shell);
    // Still valid in the checks that follow, because the main context does not run again and the
    // phase stays as it is.
    auto* state = blocked(shell);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->title, "Quillmar's relay stopped");
    EXPECT_TRUE(state->detail.starts_with("The relay that talks to the printer exited (status 3). A print it was sending has stopped.\n\n"));
    EXPECT_NE(state->detail.find("Last lines of " + logPath() + ":\n"), std::string::npos);
    EXPECT_NE(state->detail.find("relay: giving up at once"), std::string::npos);
    EXPECT_FALSE(state->canAttach);
    EXPECT_EQ(shell->relay(), nullptr);
}

TEST_F(ShellStart, ARelayKilledWhileRunningShowsTheSignalAndTryAgainStartsAnew)
{
    auto shell = makeShell({ "--mode", "ours" });
    shell->start();
    settle(shell);
    ASSERT_TRUE(std::holds_alternative<Running>(shell->phase()));
    auto pid = *shell->relay()->processId();
    // SIGKILL is signal 9, and the message shows it in the same place as an exit status: "status
    // 9".
    kill(pid, SIGKILL);
    ASSERT_TRUE(runMainContextUntil([&] { return blocked(shell) != nullptr; }, 10s));
    EXPECT_TRUE(blocked(shell)->detail.starts_with("The relay that talks to the printer exited (status 9)."));
    EXPECT_EQ(shell->relay(), nullptr);

    // Try Again shows the starting screen at once and launches a new relay on the same port.
    shell->start();
    EXPECT_TRUE(std::holds_alternative<Starting>(shell->phase()));
    settle(shell);
    ASSERT_TRUE(std::holds_alternative<Running>(shell->phase()));
    // Running alone could also describe the old relay; the new process id shows that a second one
    // was launched.
    EXPECT_NE(*shell->relay()->processId(), pid);
    shell->relay()->stop();
}

TEST_F(ShellStart, TryAgainRepeatsTheSequenceFromTheProbe)
{
    auto shell = makeShell({ "--mode", "ours" });
    {
        // The braces end the foreign program before the second start(): its destructor waits for
        // the process, so the new probe finds the port free.
        OutsideProgram foreign(port, { "--mode", "notfound" });
        shell->start();
        settle(shell);
        ASSERT_EQ(blocked(shell)->title, "Port " + std::to_string(port) + " is in use");
    }
    // The foreign program is gone: the same Shell now launches its own relay.
    shell->start();
    settle(shell);
    EXPECT_TRUE(std::holds_alternative<Running>(shell->phase()));
    shell->relay()->stop();
}

// Slow: the answer wait runs its full 15 seconds.
// The one test that waits the shipped answer time limit; the others shorten it.
TEST_F(ShellStart, ASilentRelayIsStoppedAndItsLogQuoted)
{
    auto shell = makeShell({ "--mode", "silent" });
    // Taken before start(), so the measured time includes the launch: it can run over the 15
    // seconds but not under them. The 25 s given to settle lies above the 20 s checked below, so a
    // late end fails there with its own message.
    auto begin = std::chrono::steady_clock::now();
    shell->start();
    // The process id must be read now, because relay() is null again once the Shell has given up.
    ASSERT_TRUE(runMainContextUntil([&] { return shell->relay() != nullptr; }, 10s));
    auto pid = *shell->relay()->processId();
    settle(shell, 25s);
    auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(waited, 15s);
    EXPECT_LT(waited, 20s) << "the wait ends at its deadline, give or take one probe";

    EXPECT_FALSE(processExists(pid)) << "no orphan is left";
    EXPECT_EQ(shell->relay(), nullptr);
    // The quoted end of the log is six lines long, from "relay: two" to "relay: seven".
    EXPECT_EQ(shell->phase(), (Phase { Blocked { "Quillmar's relay did not answer",
                                  "It started but did not answer on port " + std::to_string(port) + " within 15 seconds.\n\n"
                                      + "Last lines of " + logPath() + ":\n"
                                      + "relay: two\nrelay: three\nrelay: four\nrelay: five\nrelay: six\nrelay: seven",
                                  false } }));
}

TEST_F(ShellStart, ASilentRelayWithAnUnreadableLogNamesTheLog)
{
    // With a log that cannot be quoted, the detail gives its path in place of the last lines. The
    // limit is cut to 2 s, and the message must name that limit.
    auto shell = makeShell({ "--mode", "badlog" }, 2s);
    auto begin = std::chrono::steady_clock::now();
    shell->start();
    settle(shell, 25s);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 2s) << "the wait lasts the time limit it is given";
    EXPECT_EQ(shell->phase(), Phase { BlockedTexts::noAnswer(port, "Its log: " + logPath(), 2s) });
}

// name becomes the end of the test's name, so it must be unique and made of letters, digits or
// underscores. jobState is what the script is told to report.
struct UnattendedEndCase {
    const char* name;
    const char* jobState;
    bool leftRunning;
};
// GoogleTest finds this by the argument's type, so it must stay in the same namespace. Without it
// a failure would print the struct as raw bytes.
void PrintTo(const UnattendedEndCase& c, std::ostream* stream) { *stream << c.name; }

struct ShellUnattendedEnd : ShellStart, ::testing::WithParamInterface<UnattendedEndCase> { };

TEST_P(ShellUnattendedEnd, OnlyARunningPrintKeepsTheOwnRelay)
{
    auto shell = makeShell({ "--mode", "ours", "--job-state", GetParam().jobState });
    shell->start();
    settle(shell);
    ASSERT_NE(shell->relay(), nullptr);
    auto pid = *shell->relay()->processId();

    // Whether to stop the relay is settled before this returns: the next checks look at the
    // process without running the main context.
    shell->stopOwnRelayUnlessPrinting("lost its display");
    EXPECT_EQ(shell->relay(), nullptr) << "let go of either way";
    EXPECT_EQ(processExists(pid), GetParam().leftRunning);
    std::ifstream file(logPath());
    std::stringstream log;
    log << file.rdbuf();
    // Two pieces, because the log has other text between them. Both must appear when the relay is
    // left running, and neither when it is stopped.
    const std::string note = "--- Quillmar app lost its display ";
    const std::string reason = ": a print is running, so the relay was left running; the next start of Quillmar offers to use it\n";
    EXPECT_EQ(log.str().find(note) != std::string::npos, GetParam().leftRunning) << log.str();
    EXPECT_EQ(log.str().find(reason) != std::string::npos, GetParam().leftRunning) << log.str();

    // A relay that was left running no longer belongs to the Shell, so the test has to end it or
    // it would outlive the run.
    if (processExists(pid)) {
        kill(pid, SIGTERM);
        EXPECT_TRUE(runMainContextUntil([&] { return !processExists(pid); }, 15s));
    }
}

INSTANTIATE_TEST_SUITE_P(JobStates, ShellUnattendedEnd,
    ::testing::Values(UnattendedEndCase { "printing", "printing", true }, UnattendedEndCase { "paused", "paused", true },
        UnattendedEndCase { "idle", "idle", false }, UnattendedEndCase { "finished", "finished", false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellStart, AnUnattendedEndWithoutAnOwnRelayDoesNothing)
{
    // Blocked by a relay started elsewhere: that one is never stopped, whatever it does.
    OutsideProgram outside(port, { "--mode", "ours", "--job-state", "idle" });
    // The job state is idle, in which ShellUnattendedEnd expects an own relay to be stopped. The
    // outside one surviving therefore comes from whose it is, not from what it is doing.
    auto shell = makeShell({ "--mode", "ours" });
    shell->start();
    settle(shell);
    shell->stopOwnRelayUnlessPrinting("lost its display");
    EXPECT_TRUE(outside.running());
    EXPECT_FALSE(std::filesystem::exists(logPath()));
}

} // namespace
