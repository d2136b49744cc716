// Launching the relay: its command line, working directory and streams as the relay itself
// sees them, and the launch failures.

#include "RelayTestSupport.h"

#include "relay/Relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

using namespace quillmar;
using namespace quillmar::test;
using nlohmann::json;

namespace {

// Starts from an empty home folder, so whatever log or Library folder a test finds was made by its
// own launch.
class RelayLaunchTest : public ::testing::Test {
protected:
    void SetUp() override { clearTestHome(); }
};

struct ArgumentCase {
    const char* name;
    std::vector<std::string> extraArguments;
};
void PrintTo(const ArgumentCase& c, std::ostream* stream) { *stream << c.name; }

class RelayArgumentTest : public RelayLaunchTest, public ::testing::WithParamInterface<ArgumentCase> { };

// The fake relay writes what it sees of itself to a JSON file, and the test compares that report
// with what launch() should have set up. This checks the process as it really runs, not just the
// values handed to the launch.
TEST_P(RelayArgumentTest, RelaySeesItsCommandLineFolderAndStreams)
{
    TemporaryFolder scratch;
    FakeRelayRoot root(json { { "report", (scratch.path() / "report.json").string() } });
    const int port = freePort();

    // Descriptors of ours that would be inherited if the launch did not close them.
    int inheritable = open("/dev/null", O_RDONLY);
    // pipe() sets no close-on-exec flag, so both ends would pass to a child process.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);

    auto relay = Relay::create(port, root.webRoot(), GetParam().extraArguments);
    auto error = relay->launch();
    // These stay open until launch() has returned; closed earlier, they could not show up in the
    // relay's list of descriptors.
    close(inheritable);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    ASSERT_FALSE(error) << error->description;
    ASSERT_TRUE(relay->processId());

    const auto reportPath = scratch.path() / "report.json";
    // The report must exist before stop(), which could otherwise end the relay too early to write
    // it.
    ASSERT_TRUE(runMainContextUntil([&] { return std::filesystem::exists(reportPath); }, std::chrono::seconds(20)));
    json report = json::parse(readFile(reportPath));
    relay->stop();

    std::vector<std::string> expected { "/usr/bin/python3", "-I", "-B", root.scriptPath().string(), "--port",
        std::to_string(port) };
    // Extra arguments follow the port unchanged. The path with a space in the second row must
    // arrive as one argument.
    expected.insert(expected.end(), GetParam().extraArguments.begin(), GetParam().extraArguments.end());
    EXPECT_EQ(report["cmdline"].get<std::vector<std::string>>(), expected);
    // The working directory is reported with symbolic links resolved, so the expected path is
    // resolved too.
    EXPECT_EQ(report["cwd"], std::filesystem::canonical(root.webRoot()).string());
    EXPECT_EQ(report["stdin_is_null_device"], true);
    // Standard input, output and error, and nothing inherited beside them.
    EXPECT_EQ(report["fds"], json({ 0, 1, 2 }));
    EXPECT_EQ(report["stdout_is_stderr"], true);
    EXPECT_EQ(report["stdout_appends"], false);
    EXPECT_EQ(report["stdout_path"], Relay::logPath().string());
}

INSTANTIATE_TEST_SUITE_P(ArgumentLists, RelayArgumentTest,
    ::testing::Values(ArgumentCase { "withoutExtraArguments", {} },
        ArgumentCase { "withTheFourExtraArguments", { "--fake-port", "/tmp/fake printer", "--only-fake", "--no-caffeinate" } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayLaunchTest, MissingScriptFailsBeforeTheLogIsTouched)
{
    TemporaryFolder emptyRoot;
    auto relay = Relay::create(freePort(), emptyRoot.path(), {});
    auto error = relay->launch();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description,
        "the relay is missing from the app bundle (" + (emptyRoot.path() / "tools/relay/quill_relay.py").string() + ")");
    EXPECT_FALSE(relay->processId());
    EXPECT_FALSE(relay->isRunning());
    // The log lives below Library, so its absence shows that the script was looked for before the
    // log was prepared.
    EXPECT_FALSE(std::filesystem::exists(testHome() / "Library"));
}

TEST_F(RelayLaunchTest, LogThatCannotBePreparedFailsWithTheSystemErrorAndStartsNothing)
{
    // A file where the Library folder should be: the logs folder cannot be created.
    writeFile(testHome() / "Library", "not a folder");
    TemporaryFolder scratch;
    FakeRelayRoot root(json { { "report", (scratch.path() / "report.json").string() } });
    auto relay = Relay::create(freePort(), root.webRoot(), {});
    auto error = relay->launch();
    ASSERT_TRUE(error);
    // Creating a folder beneath a plain file fails with ENOTDIR, and that system text must come
    // through unchanged.
    EXPECT_EQ(error->description, g_strerror(ENOTDIR));
    EXPECT_FALSE(relay->processId());
    // Gives a relay that was started by mistake half a second to write its report.
    runMainContextUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "report.json"));
}

TEST_F(RelayLaunchTest, FailedStartKeepsTheSeparatorAndPassesTheSystemErrorOn)
{
    FakeRelayRoot root(json::object());
    // The kernel refuses to run a program with an argument this long.
    auto relay = Relay::create(freePort(), root.webRoot(), { std::string(200 * 1024, 'a') });
    auto error = relay->launch();
    ASSERT_TRUE(error);
    // The argument has 200 * 1024 = 204800 bytes, while Linux limits a single one to 131072, so
    // the start fails with E2BIG.
    EXPECT_EQ(error->description, g_strerror(E2BIG));
    EXPECT_FALSE(relay->processId());
    EXPECT_FALSE(relay->isRunning());

    // The log is prepared before the process is started, so the separator is there although
    // nothing ran: one line, from its fixed beginning to the Z of the time stamp.
    std::string log = readFile(Relay::logPath());
    EXPECT_TRUE(log.starts_with("--- Quillmar app started the relay ")) << log;
    EXPECT_TRUE(log.ends_with("Z\n")) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

} // namespace
