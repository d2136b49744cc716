/*
 * Drives a Coordinator as a web view would, by calling its message and navigation methods
 * directly, and reads the effects from the shell and two recording doubles. Script messages are
 * matched against the relay page's origin before they reach the command states or the alerts. A
 * navigation decision returns a policy and may also open an address in the workspace, so the tests
 * check both. For a link activation the outcome also depends on the note that
 * didNoteLinkActivation took just before, so the order of those calls matters.
 */
#include "webview/Coordinator.h"

#include "RecordingDoubles.h"
#include "platform/async/MainContext.h"
#include "shell/Shell.h"
#include "support/BlockOn.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace quillmar;
using namespace quillmar::testing;
using nlohmann::json;

namespace {

// Members are initialised in the order written, and that order is needed: the shell takes the two
// doubles and the coordinator takes the shell. The fixture keeps its own pointers to the doubles
// so that tests can read what was recorded.
struct CoordinatorTest : ::testing::Test {
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
    std::shared_ptr<Shell> shell = Shell::create(ShellConfig {}, ShellServices { workspace, alerts, {}, {} });
    Coordinator coordinator { "http://127.0.0.1:48852/", shell };

    // Initialised after the coordinator, which therefore cannot read it and is given the same
    // literal itself.
    const std::string page = "http://127.0.0.1:48852/";
};

TEST_F(CoordinatorTest, AppliesTheRelayPagesReport)
{
    int notified = 0;
    auto subscription = shell->commands().changed().subscribe([&] { ++notified; });
    coordinator.didReceiveScriptMessage("quillmar", page,
        { { "type", "commands" }, { "list", json::array({ { { "id", "file.open" }, { "enabled", true } } }) } });
    EXPECT_EQ(notified, 1);
    ASSERT_EQ(shell->commands().state().size(), 1u);
    EXPECT_TRUE(shell->commands().state().at("file.open").enabled);

    // A malformed list leaves the states alone.
    coordinator.didReceiveScriptMessage("quillmar", page, { { "type", "commands" }, { "list", json::array({ "x" }) } });
    // CommandStore::tableFromReport would skip the "x" and return an empty table, so a list like
    // this has to be turned away before it gets there. The unchanged count shows that the store
    // was not set.
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(shell->commands().state().size(), 1u);

    // So does a foreign document.
    coordinator.didReceiveScriptMessage("quillmar", "http://127.0.0.1:48853/", { { "type", "commands" }, { "list", json::array() } });
    // The sender differs from the relay page in its port alone, 48853 against 48852. Its list is
    // empty, so accepting it would have cleared the one state counted here.
    EXPECT_EQ(shell->commands().state().size(), 1u);
}

TEST_F(CoordinatorTest, ACommittedNavigationEmptiesTheStates)
{
    shell->applyCommandStates(json::array({ { { "id", "a" } } }));
    int notified = 0;
    // Subscribed after the state was seeded, so the count covers the commit's notification alone.
    auto subscription = shell->commands().changed().subscribe([&] { ++notified; });
    coordinator.didCommitNavigation();
    EXPECT_TRUE(shell->commands().state().empty());
    EXPECT_EQ(notified, 1);
}

TEST_F(CoordinatorTest, CheckUpdatesShowsTheUpdatesOffAlert)
{
    coordinator.didReceiveScriptMessage("quillmar", page, { { "type", "checkUpdates" } });
    // The alert is shown from the main context and not inside the call above, so the loop has to
    // run before there is anything to check.
    iterateMainContextUntil([&] { return !alerts->shown.empty(); });
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].message, "Updates are off in this copy of Quillmar.");

    coordinator.didReceiveScriptMessage("quillmar", "http://example.com/", { { "type", "checkUpdates" } });
    // The page is the right one but the type is in lower case; types are matched with their case.
    coordinator.didReceiveScriptMessage("quillmar", page, { { "type", "checkupdates" } });
    // Give a wrongly accepted message its turn to show an alert.
    bool idle = false;
    // GLib dispatches ready sources of higher priority first, so this low-priority callback runs
    // after alert work queued at normal priority. Without it the count below could be read too
    // early and prove nothing.
    postToMainContext([&] { idle = true; }, G_PRIORITY_LOW);
    iterateMainContextUntil([&] { return idle; });
    EXPECT_EQ(alerts->shown.size(), 1u);
}

TEST_F(CoordinatorTest, OpensForeignLinksExternally)
{
    // With both flags false the note describes an ordinary link in the main frame, the kind whose
    // foreign address is opened in the workspace.
    coordinator.didNoteLinkActivation({ { "url", "https://example.com/" }, { "subFrame", false }, { "download", false } });
    EXPECT_EQ(coordinator.decideNavigationAction({ false, "https://example.com/", NavigationType::LinkActivated, TargetFrame::Main }),
        PolicyDecision::Cancel);
    EXPECT_EQ(coordinator.decideNavigationAction({ false, "https://example.com/form", NavigationType::FormSubmitted, TargetFrame::Main }),
        PolicyDecision::Cancel);
    EXPECT_EQ(coordinator.decideNavigationAction({ false, page, NavigationType::LinkActivated, TargetFrame::Main }),
        PolicyDecision::Allow);
    coordinator.decideNewWindow("https://example.org/");
    coordinator.decideNewWindow(page);
    coordinator.decideNewWindow("about:blank");
    // Two of the six addresses were opened. The foreign form was cancelled without being opened,
    // and neither the relay page nor about:blank is passed on from a new window.
    EXPECT_EQ(workspace->openedUris, (std::vector<std::string> { "https://example.com/", "https://example.org/" }));
}

TEST_F(CoordinatorTest, LinkNotesTellSubFramesAndDownloads)
{
    const std::string foreign = "https://example.com/";
    coordinator.didNoteLinkActivation({ { "url", foreign }, { "subFrame", true }, { "download", false } });
    EXPECT_EQ(coordinator.decideNavigationAction({ false, foreign, NavigationType::LinkActivated, TargetFrame::Main }),
        PolicyDecision::Cancel);
    // Cancelled and not opened: a foreign link in a sub-frame leads nowhere, although the
    // navigation itself names the main frame as its target.
    EXPECT_TRUE(workspace->openedUris.empty());

    coordinator.didNoteLinkActivation({ { "url", foreign }, { "subFrame", false }, { "download", true } });
    EXPECT_EQ(coordinator.decideNavigationAction({ false, foreign, NavigationType::LinkActivated, TargetFrame::Main }),
        PolicyDecision::Download);
    EXPECT_TRUE(workspace->openedUris.empty());

    coordinator.didNoteLinkActivation({ { "url", foreign }, { "subFrame", false }, { "download", false } });
    EXPECT_EQ(coordinator.decideNavigationAction({ false, foreign, NavigationType::LinkActivated, TargetFrame::Main }),
        PolicyDecision::Cancel);
    EXPECT_EQ(workspace->openedUris, std::vector<std::string> { foreign });

    // A link the watcher did not see, or saw with another address (its page changed it after
    // the click), counts as a sub-frame's: nothing opens. A new window needs no note.
    EXPECT_EQ(coordinator.decideNavigationAction({ false, foreign, NavigationType::LinkActivated, TargetFrame::Main }),
        PolicyDecision::Cancel);
    coordinator.didNoteLinkActivation({ { "url", "https://example.com/before" }, { "subFrame", false }, { "download", false } });
    EXPECT_EQ(coordinator.decideNavigationAction({ false, foreign, NavigationType::LinkActivated, TargetFrame::Main }),
        PolicyDecision::Cancel);
    EXPECT_EQ(workspace->openedUris, std::vector<std::string> { foreign });
    // Opens although the last note named another address, because the target is a new window.
    EXPECT_EQ(coordinator.decideNavigationAction({ false, foreign, NavigationType::LinkActivated, TargetFrame::NewWindow }),
        PolicyDecision::Cancel);
    EXPECT_EQ(workspace->openedUris, (std::vector<std::string> { foreign, foreign }));
    // Relay pages load whether seen or not.
    EXPECT_EQ(coordinator.decideNavigationAction({ false, page + "unseen", NavigationType::LinkActivated, TargetFrame::Main }),
        PolicyDecision::Allow);

    // Notes only speak for link activations.
    coordinator.didNoteLinkActivation({ { "url", foreign }, { "subFrame", false }, { "download", true } });
    // The note asks for a download of this same address, yet the answer is Cancel and not
    // Download, as the navigation is not a link activation.
    EXPECT_EQ(coordinator.decideNavigationAction({ false, foreign, NavigationType::Other, TargetFrame::Main }),
        PolicyDecision::Cancel);
}

TEST_F(CoordinatorTest, MailLinksReachTheMailClientOnlyOnTheUsersActionAndFiltered)
{
    const std::string link = "mailto:help@example.com?subject=Hi&ATTACH=/etc/passwd&body=x";
    // No note needed: where the link was does not matter, the user's action does.
    EXPECT_EQ(coordinator.decideNavigationAction({ false, link, NavigationType::Other, TargetFrame::Main, false }),
        PolicyDecision::Cancel);
    // Being a link activation is not enough: the last flag, which tells whether the user acted, is
    // still false.
    EXPECT_EQ(coordinator.decideNavigationAction({ false, link, NavigationType::LinkActivated, TargetFrame::Main, false }),
        PolicyDecision::Cancel);
    EXPECT_TRUE(workspace->openedUris.empty());
    // The decision is Cancel even when the link is used, since the web view must not load it; the
    // workspace receives the address instead.
    EXPECT_EQ(coordinator.decideNavigationAction({ false, link, NavigationType::LinkActivated, TargetFrame::Main, true }),
        PolicyDecision::Cancel);
    // The ATTACH field is removed although it is written in capitals, and the fields around it
    // keep their values and order.
    EXPECT_EQ(workspace->openedUris, std::vector<std::string> { "mailto:help@example.com?subject=Hi&body=x" });
}

TEST_F(CoordinatorTest, ResponsesFollowThePolicy)
{
    // A disposition of attachment, here with a capital A, gives Download even though the last flag
    // is true. Without a disposition that flag decides: true gives Allow and false gives Download.
    EXPECT_EQ(coordinator.decideNavigationResponse({ true, "Attachment; filename=x", true }), PolicyDecision::Download);
    EXPECT_EQ(coordinator.decideNavigationResponse({ true, std::nullopt, true }), PolicyDecision::Allow);
    EXPECT_EQ(coordinator.decideNavigationResponse({ true, std::nullopt, false }), PolicyDecision::Download);
}

TEST_F(CoordinatorTest, IsSameOriginUsesOnlySchemeHostAndPortOfItsStartUrl)
{
    // The path, query and fragment of the start address play no part in the comparison. The second
    // check uses the fixture's own start address, showing that each coordinator compares with the
    // address it was given.
    Coordinator other { "http://127.0.0.1:50000/index.html?x#y", shell };
    EXPECT_TRUE(other.isSameOrigin("http://127.0.0.1:50000/anything"));
    EXPECT_FALSE(other.isSameOrigin("http://127.0.0.1:48852/"));
}

} // namespace
