// The print watcher against the bundled relay driving its simulated printer: the inhibitor
// follows real prints, the relay's death and an attached relay's death; each way a print
// ends is announced once, and only while the window is not focused.

#include "unit/RecordingDoubles.h"

#include "platform/net/HttpRequest.h"
#include "platform/async/MainContext.h"
#include "relay/Relay.h"
#include "shell/PrintWatcher.h"
#include "shell/Shell.h"
#include "support/TestEnvironment.h"
#include "support/BlockOn.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

using namespace quillmar;
using namespace quillmar::testing;
using namespace std::chrono_literals;

namespace {

// Serves as the Shell's resources folder and leads to the script of the relay that one test starts
// by hand.
const std::filesystem::path sourceTree = QUILLMAR_SOURCE_DIR;
// The entry the recording inhibitor leaves when inhibition is taken. The tests compare the whole
// list of calls, so a second taking would show.
const std::string held = "inhibit: A print is running";

// The request is a by-value parameter and so lives in the coroutine frame; the caller's copy need
// not outlast the call.
Task<HttpResponse> get(HttpRequest request)
{
    co_return co_await httpGet(std::move(request));
}

// Parsing with exceptions turned off gives a discarded value when the body is empty or not JSON,
// as when the relay does not answer yet. Callers therefore check is_object() before they index
// into the result.
nlohmann::json relayStatus(std::int64_t port)
{
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/status";
    return nlohmann::json::parse(blockOn(get(request)).body, nullptr, false);
}

// A change request to the relay, as its page would send it.
unsigned relayPost(std::int64_t port, const std::string& path, const nlohmann::json& body)
{
    // A null resolver makes the session connect directly, whatever proxy the desktop has set.
    SoupSession* session = soup_session_new_with_options("proxy-resolver", nullptr, nullptr);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    SoupMessage* message = soup_message_new("POST", url.c_str());
    soup_message_headers_append(soup_message_get_request_headers(message), "X-Quillmar", "1");
    std::string text = body.dump();
    // g_bytes_new copies the text, so the message does not depend on the string.
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    soup_message_set_request_body_from_bytes(message, "application/json", bytes);
    // This waits for the answer in the calling thread. If the request fails there are no bytes,
    // and the status stays 0, which fails the callers' comparison with 200.
    GBytes* answer = soup_session_send_and_read(session, message, nullptr, nullptr);
    unsigned status = soup_message_get_status(message);
    if (answer)
        g_bytes_unref(answer);
    g_bytes_unref(bytes);
    g_object_unref(message);
    g_object_unref(session);
    return status;
}

// The relay's arguments for the simulated printer, with its files in `files`.
std::vector<std::string> simulatedPrinter(const std::filesystem::path& files)
{
    return { "--fake-port", "Simulated printer", "--only-fake", "--no-caffeinate", "--files-dir", files.string() };
}

// G-code of about `seconds` seconds on the simulated printer, ending in `last`.
std::string dwell(int seconds, const std::string& last = "")
{
    // One G4 S1 pauses for a second, so the line count sets the length: dwell(2, "M112\n") gives a
    // comment, two pauses and then the emergency stop.
    std::string text = "; test print\n";
    for (int i = 0; i < seconds; ++i)
        text += "G4 S1\n";
    return text + last;
}

// Joins a real Shell and PrintWatcher to recording doubles. SetUp starts no relay: a test either
// calls startOwnRelay() or attaches to a relay it has launched itself on the same port, and then
// calls print().
struct PrintWatcherRelay : ::testing::Test {
    std::filesystem::path home = temporaryHome();
    std::filesystem::path files = makeTemporaryFolder("quillmar-gcodes");
    std::int64_t port = unusedPort();
    std::shared_ptr<RecordingInhibitor> inhibitor = std::make_shared<RecordingInhibitor>();
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    // The watcher reads this through a callback, so a test can change it after SetUp.
    bool focused = false;
    std::shared_ptr<Shell> shell;
    std::shared_ptr<PrintWatcher> watcher;

    void SetUp() override
    {
        ShellServices services;
        services.resourcesFolder = [] { return std::optional(sourceTree); };
        shell = Shell::create(ShellConfig { port, simulatedPrinter(files) }, std::move(services));
        PrintWatcherServices printServices;
        printServices.inhibitor = inhibitor;
        printServices.notifier = notifier;
        printServices.windowIsFocused = [this] { return focused; };
        watcher = PrintWatcher::create(shell, std::move(printServices), 250ms);
    }

    void TearDown() override
    {
        // The watcher goes before the relay is stopped, so the shutdown is not one more event for
        // it to react to.
        watcher.reset();
        shell->stopOwnRelay();
    }

    void startOwnRelay()
    {
        shell->start();
        ASSERT_TRUE(runMainContextUntil([&] { return std::holds_alternative<Running>(shell->phase()); }, 30s));
    }

    // Brings a print to the point where the watcher holds the inhibitor. It needs a relay
    // answering on the port and an inhibitor with no calls recorded so far, as the last check
    // compares the full list.
    void print(const std::string& name, const std::string& gcode)
    {
        ASSERT_TRUE(runMainContextUntil([&] {
            // Runs again until the printer is connected; the start request below is sent after
            // that.
            auto status = relayStatus(port);
            return status.is_object() && status["connection"]["state"] == "operational";
        }, 20s)) << "the simulated printer did not connect";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the relay is told to print it.
        std::ofstream(files / name) << gcode;
        ASSERT_EQ(relayPost(port, "/api/job", { { "action", "start" }, { "file", name } }), 200u);
        ASSERT_TRUE(runMainContextUntil([&] { return watcher->isInhibiting(); }, 10s)) << "the print was not seen";
        EXPECT_EQ(inhibitor->calls, std::vector<std::string> { held });
    }

    // Meaningful just after print(): before a print is seen nothing is held, and this would be
    // true at once.
    bool released(std::chrono::milliseconds limit)
    {
        return runMainContextUntil([&] { return !watcher->isInhibiting(); }, limit);
    }
};

enum class End { Finish, Fail, Cancel };

// The notifications are the exact list of titles expected, in order; an empty list means that the
// end must stay unannounced.
struct EndCase {
    const char* name;
    End end;
    bool focused;
    std::vector<std::string> notifications;
};
void PrintTo(const EndCase& c, std::ostream* stream) { *stream << c.name; }

class PrintWatcherRelayEnd : public PrintWatcherRelay, public ::testing::WithParamInterface<EndCase> { };

TEST_P(PrintWatcherRelayEnd, HeldDuringThePrintAndItsEndAnnouncedOnce)
{
    const EndCase& c = GetParam();
    startOwnRelay();
    // Set before the print starts, so the value holds at the moment its end is noticed.
    focused = c.focused;
    switch (c.end) {
    case End::Finish:
        // Three seconds of pauses leave time for the print to be seen before it ends by itself.
        print("cube.gcode", dwell(3));
        break;
    case End::Fail:
        // The printer halts: the relay reports the print as failed.
        print("cube.gcode", dwell(2, "M112\n"));
        break;
    case End::Cancel:
        // Ten minutes of pauses: within the test's time limits it is the cancel request that ends
        // this print, not the end of the file.
        print("cube.gcode", dwell(600));
        ASSERT_EQ(relayPost(port, "/api/job", { { "action", "cancel" } }), 200u);
        break;
    }
    ASSERT_TRUE(released(20s));
    // With no titles expected this holds at once (0 >= 0); the fixed wait below is what then shows
    // that none arrives late.
    ASSERT_TRUE(runMainContextUntil([&] { return notifier->titles.size() >= c.notifications.size(); }, 5s));
    // Several more rounds of asking: nothing is repeated, nothing is taken again.
    runMainContextUntil([] { return false; }, 1500ms);
    EXPECT_EQ(notifier->titles, c.notifications);
    // One taking and one release, with nothing before, between or after.
    EXPECT_EQ(inhibitor->calls, (std::vector<std::string> { held, "uninhibit" }));
    EXPECT_TRUE(std::holds_alternative<Running>(shell->phase()));
}

INSTANTIATE_TEST_SUITE_P(Ends, PrintWatcherRelayEnd,
    ::testing::Values(EndCase { "finished", End::Finish, false, { "Print finished: cube.gcode" } },
        EndCase { "failed", End::Fail, false, { "Print failed: cube.gcode" } },
        EndCase { "cancelled", End::Cancel, false, { "Print cancelled: cube.gcode" } },
        EndCase { "cancelledWhileFocused", End::Cancel, true, {} }),
    [](const auto& info) { return std::string(info.param.name); });

// SIGKILL cannot be caught, so the relay gets no chance to report how the print ended. The
// inhibitor must be released all the same, and no title may appear, since a lost relay is not an
// announced end.
TEST_F(PrintWatcherRelay, ReleasedWhenTheOwnRelayDies)
{
    startOwnRelay();
    print("cube.gcode", dwell(600));
    kill(*shell->relay()->processId(), SIGKILL);
    EXPECT_TRUE(released(5s));
    // The death of its own relay moves the Shell to Blocked; with an attached relay, tested below,
    // it stays Running.
    EXPECT_TRUE(std::holds_alternative<Blocked>(shell->phase()));
    runMainContextUntil([] { return false; }, 1s);
    EXPECT_EQ(inhibitor->calls, (std::vector<std::string> { held, "uninhibit" }));
    EXPECT_TRUE(notifier->titles.empty());
}

TEST_F(PrintWatcherRelay, ReleasedWhenAnAttachedRelayDies)
{
    // The bundled relay, started outside this Shell.
    std::vector<std::string> arguments { "/usr/bin/python3", "-I", "-B", (sourceTree / "web/tools/relay/quill_relay.py").string(),
        "--port", std::to_string(port) };
    for (auto& argument : simulatedPrinter(files))
        arguments.push_back(argument);
    // These pointers refer into the strings of `arguments`, which must not change from here until
    // the process is started. The list ends with a null pointer, as g_subprocess_newv requires.
    std::vector<const char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    GSubprocess* outside = g_subprocess_newv(argv.data(), static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), nullptr);
    ASSERT_NE(outside, nullptr);
    // The outside relay has to answer before the Shell starts, so that start() finds the port
    // taken and ends up Blocked; attach() goes on from there.
    ASSERT_TRUE(runMainContextUntil([&] { return blockOn(Relay::probe(port)).kind == ProbeOutcome::Kind::Ours; }, 20s));

    shell->start();
    ASSERT_TRUE(runMainContextUntil([&] { return std::holds_alternative<Blocked>(shell->phase()); }, 20s));
    shell->attach();
    print("cube.gcode", dwell(600));

    // Forced exit kills the process, and the wait returns once it is gone, so from then on status
    // requests meet a closed port.
    g_subprocess_force_exit(outside);
    g_subprocess_wait(outside, nullptr, nullptr);
    g_object_unref(outside);
    // Nothing tells the Shell; the failed status requests do.
    EXPECT_TRUE(released(5s));
    EXPECT_TRUE(std::holds_alternative<Running>(shell->phase()));
    runMainContextUntil([] { return false; }, 1s);
    EXPECT_EQ(inhibitor->calls, (std::vector<std::string> { held, "uninhibit" }));
    EXPECT_TRUE(notifier->titles.empty());
}

} // namespace
