// The probes of the relay port and the print-status question, against real servers on loopback.

#include "RelayTestSupport.h"

#include "platform/async/MainContext.h"
#include "relay/Relay.h"
#include "support/BlockOn.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

using namespace quillmar;
using namespace quillmar::test;

namespace {

// The reason expected when an answer did arrive but does not identify our relay; a transport error
// must give a different text.
constexpr const char* notOurs = "it does not answer as a Quillmar relay";

// The meaning of the text depends on the kind: the version for Ours, the reason for Other, and
// empty for Free.
struct ProbeCase {
    const char* name;
    std::vector<std::string> server; // fake_http.py arguments; empty: nothing listens
    ProbeOutcome::Kind kind;
    std::optional<std::string> text; // none: any readable transport error
    bool takesTheWholeTimeLimit = false;
};
void PrintTo(const ProbeCase& c, std::ostream* stream) { *stream << c.name; }

class RelayProbeTest : public ::testing::TestWithParam<ProbeCase> { };

TEST_P(RelayProbeTest, Outcome)
{
    const ProbeCase& c = GetParam();
    std::optional<FakeHttpServer> server;
    int port = freePort();
    if (!c.server.empty()) {
        server.emplace(c.server);
        port = server->port();
    }

    // A steady clock keeps the measured time right if the system time is changed during the probe.
    auto start = std::chrono::steady_clock::now();
    ProbeOutcome outcome = blockOn(Relay::probe(port));
    double elapsed = secondsSince(start);

    EXPECT_EQ(outcome.kind, c.kind) << outcome.text;
    if (c.text) {
        EXPECT_EQ(outcome.text, *c.text);
    } else {
        EXPECT_FALSE(outcome.text.empty());
        EXPECT_NE(outcome.text, notOurs);
    }
    // The bounds fit a limit of about two seconds: 1.9 leaves room for timer inaccuracy, and 4.0
    // catches a limit that starts afresh with each byte received.
    if (c.takesTheWholeTimeLimit) {
        EXPECT_GE(elapsed, 1.9);
        EXPECT_LT(elapsed, 4.0) << "the time limit must bound the whole request";
    } else {
        // An answer, a refusal or a hang-up must end the probe at once, without waiting for the
        // limit.
        EXPECT_LT(elapsed, 1.9);
    }
}

// 1048576 and 1048577 bytes, the two sides of the size limit. The larger body makes the answer
// Other.
const std::string oneMiB = std::to_string(1024 * 1024);
const std::string oneMiBAndOne = std::to_string(1024 * 1024 + 1);

// The rows separate identity from version. Status 200 and a relay field that is exactly the string
// "quillmar" make the answer Ours; a version that is missing, empty, blank or not a string then
// just becomes "unknown version". A wrong status, other capitals or an array around the object
// make it Other, even if the right words are in the body.
INSTANTIATE_TEST_SUITE_P(Table, RelayProbeTest,
    ::testing::Values(
        ProbeCase { "nothingListening", {}, ProbeOutcome::Kind::Free, "" },
        ProbeCase { "ourRelay", { "fixed", "200", R"({"relay": "quillmar", "version": "2.1.0", "more": [1]})" },
            ProbeOutcome::Kind::Ours, "2.1.0" },
        ProbeCase { "noVersion", { "fixed", "200", R"({"relay": "quillmar"})" }, ProbeOutcome::Kind::Ours,
            "unknown version" },
        ProbeCase { "emptyVersion", { "fixed", "200", R"({"relay": "quillmar", "version": ""})" },
            ProbeOutcome::Kind::Ours, "unknown version" },
        ProbeCase { "blankVersion", { "fixed", "200", R"({"relay": "quillmar", "version": " \t"})" },
            ProbeOutcome::Kind::Ours, "unknown version" },
        ProbeCase { "numericVersion", { "fixed", "200", R"({"relay": "quillmar", "version": 3})" },
            ProbeOutcome::Kind::Ours, "unknown version" },
        ProbeCase { "notFound", { "fixed", "404", R"({"relay": "quillmar", "version": "1"})" },
            ProbeOutcome::Kind::Other, notOurs },
        ProbeCase { "serverError", { "fixed", "500", R"({"relay": "quillmar", "version": "1"})" },
            ProbeOutcome::Kind::Other, notOurs },
        ProbeCase { "notJson", { "fixed", "200", "<html><body>router</body></html>" }, ProbeOutcome::Kind::Other,
            notOurs },
        ProbeCase { "jsonArray", { "fixed", "200", R"([{"relay": "quillmar"}])" }, ProbeOutcome::Kind::Other, notOurs },
        ProbeCase { "emptyBody", { "fixed", "200", "" }, ProbeOutcome::Kind::Other, notOurs },
        ProbeCase { "capitalisedName", { "fixed", "200", R"({"relay": "Quillmar", "version": "1"})" },
            ProbeOutcome::Kind::Other, notOurs },
        ProbeCase { "relayNotAString", { "fixed", "200", R"({"relay": ["quillmar"], "version": "1"})" },
            ProbeOutcome::Kind::Other, notOurs },
        ProbeCase { "silentListener", { "silent" }, ProbeOutcome::Kind::Other, "Operation timed out", true },
        ProbeCase { "tricklingListener", { "trickle" }, ProbeOutcome::Kind::Other, "Operation timed out", true },
        ProbeCase { "hangsUp", { "hangup" }, ProbeOutcome::Kind::Other, std::nullopt },
        ProbeCase { "redirectNotFollowed", { "redirect" }, ProbeOutcome::Kind::Other, notOurs },
        ProbeCase { "exactlyOneMiB", { "padded", oneMiB }, ProbeOutcome::Kind::Ours, "9.9" },
        ProbeCase { "aboveOneMiB", { "padded", oneMiBAndOne }, ProbeOutcome::Kind::Other, notOurs }),
    [](const auto& info) { return std::string(info.param.name); });

// Sets the usual proxy variables for the life of the object.
class ProxyVariables {
public:
    explicit ProxyVariables(const std::string& proxy)
    {
        // The old value is copied into a string before setenv, which may invalidate the pointer
        // that getenv returned.
        for (const char* name : names) {
            if (const char* value = getenv(name))
                m_saved.emplace_back(name, value);
            setenv(name, proxy.c_str(), 1);
        }
        unsetenv("no_proxy");
        unsetenv("NO_PROXY");
    }
    ~ProxyVariables()
    {
        // Clears the four names first and then puts back those that had a value, so a variable
        // that did not exist before is gone again.
        for (const char* name : names)
            unsetenv(name);
        for (const auto& [name, value] : m_saved)
            setenv(name.c_str(), value.c_str(), 1);
    }

private:
    static constexpr const char* names[] = { "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY" };
    std::vector<std::pair<std::string, std::string>> m_saved;
};

TEST(RelayProbeProxyTest, ProxyVariablesAreNeverUsed)
{
    // The "proxy" answers every request as a relay of ours: going through it would say ours.
    FakeHttpServer proxy({ "fixed", "200", R"({"relay": "quillmar", "version": "via proxy"})" });
    ProxyVariables variables("http://127.0.0.1:" + std::to_string(proxy.port()));

    // Two direct answers that the proxy could not give: a refused connection counts as free, and
    // the 404 below as not ours. Through the proxy both would be ours, with the version "via
    // proxy".
    EXPECT_EQ(blockOn(Relay::probe(freePort())), ProbeOutcome::free());
    FakeHttpServer direct({ "fixed", "404", "{}" });
    EXPECT_EQ(blockOn(Relay::probe(direct.port())), ProbeOutcome::other(notOurs));
}

// Three requests with different ends overlap in one main context: a time-out, an answer and a
// refusal. Each result has its own slot, so mixed-up answers would show.
TEST(RelayProbeConcurrencyTest, SeveralProbesInFlightEachGetTheirOwnAnswer)
{
    FakeHttpServer silent({ "silent" });
    FakeHttpServer ours({ "fixed", "200", R"({"relay": "quillmar", "version": "7"})" });
    const int nothing = freePort();

    // Sized before the probes start and not resized afterwards, because the coroutines keep
    // pointers to its elements.
    std::vector<std::optional<ProbeOutcome>> results(3);
    // Port and slot are passed as parameters, which are copied into the coroutine frame and so
    // survive its suspension.
    auto probeInto = [](std::int64_t port, std::optional<ProbeOutcome>* result) -> Task<void> {
        *result = co_await Relay::probe(port);
    };
    spawn(probeInto(silent.port(), &results[0]));
    spawn(probeInto(ours.port(), &results[1]));
    spawn(probeInto(nothing, &results[2]));
    // The silent server takes about two seconds to time out, so five leave a margin for all three.
    ASSERT_TRUE(runMainContextUntil([&] { return results[0] && results[1] && results[2]; }, std::chrono::seconds(5)));
    EXPECT_EQ(*results[0], ProbeOutcome::other("Operation timed out"));
    EXPECT_EQ(*results[1], ProbeOutcome::ours("7"));
    EXPECT_EQ(*results[2], ProbeOutcome::free());
}

// Abandons a probe halfway and then stays past its time limit, so that a late completion would
// have the chance to resume a destroyed coroutine.
TEST(RelayProbeLifetimeTest, ProbeWhoseTaskIsDestroyedMidRequestResumesNothing)
{
    FakeHttpServer silent({ "silent" });
    bool resumed = false;
    auto waiter = [](Task<ProbeOutcome> probe, bool* resumedFlag) -> Task<void> {
        co_await std::move(probe);
        *resumedFlag = true;
    };
    // release() hands over the bare coroutine handle, so from here the test has to resume and
    // destroy the frame itself.
    auto handle = waiter(Relay::probe(silent.port()), &resumed).release();
    handle.resume(); // runs up to the request
    // Lets the request get under way; the silent server keeps it unanswered.
    runMainContextUntil([] { return false; }, std::chrono::milliseconds(300));
    // The waiter owns the probe's task as its parameter, so destroying the waiter's frame destroys
    // the suspended probe too.
    handle.destroy(); // the request is still pending: its completion must find nothing to resume

    // 300 ms plus these 2500 ms go beyond the limit of about two seconds, so a time-out left
    // behind would fire in here.
    runMainContextUntil([] { return false; }, std::chrono::milliseconds(2500));
    EXPECT_FALSE(resumed);
    // A new probe must still work after the abandoned one.
    FakeHttpServer ours({ "fixed", "200", R"({"relay": "quillmar", "version": "after"})" });
    EXPECT_EQ(blockOn(Relay::probe(ours.port())), ProbeOutcome::ours("after"));
}

struct PrintingCase {
    const char* name;
    std::vector<std::string> server;
    bool printing;
};
void PrintTo(const PrintingCase& c, std::ostream* stream) { *stream << c.name; }

class RelayIsPrintingTest : public ::testing::TestWithParam<PrintingCase> { };

// Puts the same question in both forms, first awaited and then blocking; they must agree on each
// row.
TEST_P(RelayIsPrintingTest, Answer)
{
    std::optional<FakeHttpServer> server;
    int port = freePort();
    if (!GetParam().server.empty()) {
        server.emplace(GetParam().server);
        port = server->port();
    }
    EXPECT_EQ(blockOn(Relay::isPrinting(port)), GetParam().printing);
    EXPECT_EQ(Relay::isPrintingNow(port), GetParam().printing) << "asked while the caller waits";
}

// A paused job counts as printing. The status code does not matter, so a 500 with a printing job
// is still true, while a silent server, a refused connection or a body of another shape gives
// false.
INSTANTIATE_TEST_SUITE_P(Table, RelayIsPrintingTest,
    ::testing::Values(PrintingCase { "printing", { "fixed", "200", R"({"job": {"state": "printing"}})" }, true },
        PrintingCase { "paused", { "fixed", "200", R"({"job": {"state": "paused", "file": "a.gcode"}})" }, true },
        PrintingCase { "idle", { "fixed", "200", R"({"job": {"state": "idle"}})" }, false },
        PrintingCase { "capitalisedState", { "fixed", "200", R"({"job": {"state": "Printing"}})" }, false },
        PrintingCase { "stateNotAString", { "fixed", "200", R"({"job": {"state": 1}})" }, false },
        PrintingCase { "jobMissing", { "fixed", "200", R"({"state": "printing"})" }, false },
        PrintingCase { "jobNotAnObject", { "fixed", "200", R"({"job": "printing"})" }, false },
        PrintingCase { "statusCodeIgnored", { "fixed", "500", R"({"job": {"state": "printing"}})" }, true },
        PrintingCase { "notJson", { "fixed", "200", "printing" }, false },
        PrintingCase { "silentListener", { "silent" }, false },
        PrintingCase { "nothingListening", {}, false }),
    [](const auto& info) { return std::string(info.param.name); });


TEST(RelayIsPrintingNowTest, RunsNothingOfTheMainContextMeanwhile)
{
    // Where the question is asked without a main loop, the default context may be in the
    // middle of dispatching a source: nothing of it may run again inside the wait.
    FakeHttpServer server({ "fixed", "200", R"({"job": {"state": "printing"}})" });
    bool ran = false;
    // This source is ready at once and has high priority, so a single turn of the default context
    // inside the blocking call would set the flag.
    g_idle_add_full(G_PRIORITY_HIGH, [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
    }, &ran, nullptr);
    EXPECT_TRUE(Relay::isPrintingNow(server.port()));
    EXPECT_FALSE(ran);
    // Shows that the source was waiting all along. It also runs it while `ran` still exists, to
    // which the source holds a pointer.
    EXPECT_TRUE(runMainContextUntil([&] { return ran; }, std::chrono::seconds(5)));
}

// An empty job means that the body cannot be read as one, which differs from a job whose file name
// is empty.
struct PrintJobCase {
    const char* name;
    const char* body;
    std::optional<PrintJob> job;
};
void PrintTo(const PrintJobCase& c, std::ostream* stream) { *stream << c.name; }

class RelayPrintJobTest : public ::testing::TestWithParam<PrintJobCase> { };

TEST_P(RelayPrintJobTest, Answer)
{
    FakeHttpServer server({ "fixed", "200", GetParam().body });
    EXPECT_EQ(blockOn(Relay::printJob(server.port())), GetParam().job);
}

// The state is required and the file is not: a file that is null or a number becomes an empty name
// and the state is kept, but without a state, or with an array outside, there is no job at all.
INSTANTIATE_TEST_SUITE_P(Table, RelayPrintJobTest,
    ::testing::Values(PrintJobCase { "stateAndFile", R"({"job": {"state": "finished", "file": "cube.gcode"}})", PrintJob { "finished", "cube.gcode" } },
        PrintJobCase { "fileNull", R"({"job": {"state": "idle", "file": null}})", PrintJob { "idle", "" } },
        PrintJobCase { "fileNotAString", R"({"job": {"state": "error", "file": 3}})", PrintJob { "error", "" } },
        PrintJobCase { "noState", R"({"job": {"file": "cube.gcode"}})", std::nullopt },
        PrintJobCase { "notAnObject", R"([{"job": {"state": "printing"}}])", std::nullopt }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
