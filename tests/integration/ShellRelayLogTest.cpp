#include "platform/ports/Workspace.h"
#include "relay/Relay.h"
#include "shell/Shell.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace quillmar;
using namespace quillmar::testing;

namespace {

struct CallRecordingWorkspace final : Workspace {
    std::vector<std::string> calls;
    void openFile(const std::filesystem::path& file) override { calls.push_back("open " + file.string()); }
    void revealInFileManager(const std::filesystem::path& item) override { calls.push_back("reveal " + item.string()); }
    void openUri(const std::string& uri) override { calls.push_back("uri " + uri); }
};

TEST(ShellRelayLog, OpensTheLogOrRevealsWhereItWillBe)
{
    auto home = temporaryHome();
    std::filesystem::remove_all(home / "Library");
    auto workspace = std::make_shared<CallRecordingWorkspace>();
    auto shell = Shell::create(ShellConfig {}, ShellServices { .workspace = workspace });
    auto folder = home / "Library/Logs/Quillmar";

    // Before the relay ever ran, in a home without a Library folder: the folder that will hold
    // the log, made first so that the file manager is shown something that exists.
    shell->openRelayLog();
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // The native menu command does the same, with or without a page.
    shell->run(Cmd { .id = "printer.relayLog", .native = true });

    std::filesystem::create_directories(folder);
    std::ofstream(folder / "relay.log") << "--- Quillmar app started the relay 2026-12-16T08:29:46Z\n";
    shell->openRelayLog();

    EXPECT_EQ(workspace->calls, (std::vector<std::string> { "reveal " + folder.string(), "reveal " + folder.string(),
                                    "open " + (folder / "relay.log").string() }));
    EXPECT_EQ(Relay::logPath(), folder / "relay.log");
    EXPECT_TRUE(std::holds_alternative<Starting>(shell->phase())) << "the phase is left as it was";
}

TEST(ShellRelayLog, AFolderThatCannotBeMadeIsNeverShown)
{
    auto home = temporaryHome();
    std::filesystem::remove_all(home / "Library");
    std::ofstream(home / "Library") << "a file where the folder should be\n";
    auto workspace = std::make_shared<CallRecordingWorkspace>();
    auto shell = Shell::create(ShellConfig {}, ShellServices { .workspace = workspace });
    shell->openRelayLog();
    EXPECT_TRUE(workspace->calls.empty());
    std::filesystem::remove(home / "Library");
}

} // namespace
