#include "shell/Shell.h"

#include "RecordingDoubles.h"
#include "platform/async/MainContext.h"
#include "relay/Relay.h"
#include "support/BlockOn.h"

#include <gtest/gtest.h>

using namespace quillmar;
using namespace quillmar::testing;

namespace {

struct ShellPageCalls : ::testing::Test {
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
    int activations = 0;
    std::shared_ptr<Shell> shell = Shell::create(ShellConfig {}, ShellServices { workspace, alerts, {}, [this] { ++activations; } });
    std::shared_ptr<RecordingPageView> page = std::make_shared<RecordingPageView>();

    void SetUp() override { shell->setPageView(page); }

    static Cmd command(std::string id, bool native = false)
    {
        Cmd cmd;
        cmd.id = std::move(id);
        cmd.native = native;
        return cmd;
    }
};

TEST_F(ShellPageCalls, RunBuildsTheExactExpression)
{
    shell->run(command("file.sample"));
    ASSERT_EQ(page->scripts.size(), 1u);
    EXPECT_EQ(page->scripts[0], "(window.__quillmar && window.__quillmar.run('file.sample')), void 0");
}

TEST_F(ShellPageCalls, RunChecksTheIdentifier)
{
    struct Case {
        std::string id;
        bool reachesPage;
    };
    const Case cases[] = {
        { "file.sample", true },
        { "", true },
        { "printer.heat2", true },
        { "café.crème", true },
        { "Ωmega.Ж", true },
        { "数字.٣", true }, // letters and digits of other scripts
        { "Ⅻ.½", true }, // letter number, other number
        { "file-sample", false },
        { "file_sample", false },
        { "file sample", false },
        { "file'sample", false },
        { "file\"sample", false },
        { "file\\sample", false },
        { "a');alert(1);('", false },
        { "tab\tid", false },
        { "line\u2028sep", false },
        { "non\u00a0breaking", false },
        { "emoji😀", false },
        { std::string("bad\xff", 4), false },
        { std::string("nul\0x", 5), false },
    };
    for (const auto& c : cases) {
        page->scripts.clear();
        shell->run(command(c.id));
        if (c.reachesPage) {
            ASSERT_EQ(page->scripts.size(), 1u) << c.id;
            EXPECT_EQ(page->scripts[0], "(window.__quillmar && window.__quillmar.run('" + c.id + "')), void 0");
        } else {
            EXPECT_TRUE(page->scripts.empty()) << c.id;
        }
    }
}

TEST_F(ShellPageCalls, NativeCommandsNeverReachThePage)
{
    shell->run(command("app.checkUpdates", true));
    iterateMainContextUntil([&] { return !alerts->shown.empty(); });
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].message, "Updates are off in this copy of Quillmar.");
    EXPECT_EQ(alerts->shown[0].informativeText,
        "This copy was built without an update feed. Install new versions from the download page.");
    EXPECT_TRUE(alerts->shown[0].buttons.empty());

    shell->run(command("printer.relayLog", true));
    EXPECT_EQ(workspace->openedFiles.size() + workspace->revealed.size(), 1u);

    shell->run(command("file.sample", true));
    shell->run(command("App.checkUpdates", true));
    EXPECT_TRUE(page->scripts.empty());
    EXPECT_EQ(workspace->openedFiles.size() + workspace->revealed.size(), 1u);
}

TEST_F(ShellPageCalls, ShowHelpPassesTheTitleAsAJsonString)
{
    shell->showHelp("It's \"hot\" \\ 3/4 – día");
    ASSERT_EQ(page->scripts.size(), 1u);
    EXPECT_EQ(page->scripts[0],
        "(window.__quillmar && window.__quillmar.showHelp([\"It's \\\"hot\\\" \\\\ 3\\/4 – día\"][0])), void 0");
    EXPECT_EQ(activations, 1);

    shell->showHelp("line\nbreak\x01");
    ASSERT_EQ(page->scripts.size(), 2u);
    EXPECT_EQ(page->scripts[1], "(window.__quillmar && window.__quillmar.showHelp([\"line\\nbreak\\u0001\"][0])), void 0");
}

TEST_F(ShellPageCalls, ShowHelpDropsTitlesThatAreNotUtf8)
{
    shell->showHelp(std::string("bad\xc3", 4));
    EXPECT_TRUE(page->scripts.empty());
    EXPECT_EQ(activations, 0);
}

TEST_F(ShellPageCalls, WithoutAViewCallsAreDropped)
{
    page.reset(); // the weak reference reads empty
    shell->run(command("file.sample"));
    shell->showHelp("Levelling");
    auto later = std::make_shared<RecordingPageView>();
    shell->setPageView(later);
    EXPECT_TRUE(later->scripts.empty());
}

} // namespace
