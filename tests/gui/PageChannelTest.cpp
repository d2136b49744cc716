// The "quillmar" message channel in the real web engine: which documents may report, and what
// a report does to the command store.

#include "WebViewTestSupport.h"

#include "commands/CommandStore.h"

using namespace quillmar;
using namespace quillmar::testing;
using nlohmann::json;

namespace {

class PageChannel : public HostedWebViewTest {
protected:
    void SetUp() override
    {
        subscription = shell->commands().changed().subscribe([this] { snapshots.push_back(shell->commands().state()); });
    }

    void post(const std::string& bodyScript)
    {
        evaluate(view, "void window.webkit.messageHandlers.quillmar.postMessage(" + bodyScript + ")");
    }

    std::vector<CommandStore::StateTable> snapshots;
    ChangeNotifier::Subscription subscription;
};

TEST_F(PageChannel, ARelayPageReportIsAppliedByTheStoreRules)
{
    open(relay.url("/page.html"));
    json list = json::parse(R"([
        {"id": "file.open", "enabled": true, "checked": false, "title": "Open…"},
        {"enabled": true},
        {"id": 5},
        {},
        {"id": "printer.home"},
        {"id": "printer.heat", "enabled": "true", "checked": null, "title": 3},
        {"id": "file.open", "enabled": false, "extra": [1, 2]}
    ])");
    post(json { { "type", "commands" }, { "list", list } }.dump());
    ASSERT_TRUE(runUntil([&] { return !shell->commands().state().empty(); }));

    CommandStore::StateTable expected {
        { "file.open", CommandState { false, std::nullopt, std::nullopt } }, // the last one wins
        { "printer.home", CommandState { false, std::nullopt, std::nullopt } },
        { "printer.heat", CommandState { false, std::nullopt, std::nullopt } },
    };
    EXPECT_EQ(shell->commands().state(), expected);
    EXPECT_EQ(shell->commands().state(), CommandStore::tableFromReport(list));

    post(R"({type: "commands", list: [{id: "view.sidebar", enabled: true, checked: true, title: ""}]})");
    ASSERT_TRUE(runUntil([&] { return shell->commands().state().contains("view.sidebar"); }));
    EXPECT_EQ(shell->commands().state(), (CommandStore::StateTable { { "view.sidebar", CommandState { true, true, "" } } }));
}

TEST_F(PageChannel, CheckUpdatesFromTheRelayPageShowsTheUpdatesOffAlert)
{
    open(relay.url("/page.html"));
    post(R"({type: "checkUpdates", reason: "button"})");
    ASSERT_TRUE(runUntil([&] { return !alerts->shown.empty(); }));
    EXPECT_EQ(alerts->shown[0].message, "Updates are off in this copy of Quillmar.");
}

TEST_F(PageChannel, ARelayPageFramedByAForeignTopLevelPageIsIgnored)
{
    // The relay's own report page, framed by a top-level document of another origin.
    open(relay.url("/page.html"));
    std::string foreignTop = "data:text/html,<iframe src=\"" + relay.url("/report-frame.html") + "\"></iframe>";
    webkit_web_view_load_uri(view, foreignTop.c_str());
    ASSERT_TRUE(runUntil([&] { return relay.wasAskedFor("/posted"); })) << "the framed page did not run";
    roundTrip(view);
    settle();

    EXPECT_EQ(host().committedUrl(), foreignTop);
    EXPECT_TRUE(shell->commands().state().empty());
    EXPECT_TRUE(alerts->shown.empty());
    // The only change was the commit of the foreign page, which empties the states.
    for (const auto& snapshot : snapshots)
        EXPECT_TRUE(snapshot.empty());
}

TEST_F(PageChannel, ASubFrameOfARelayPageIsAcceptedWhateverItsOrigin)
{
    relay.route("/framing.html", { .body = "<!doctype html><iframe src=\"" + other.url("/report-frame.html") + "\"></iframe>" });
    // The relay page frames a page of another origin; the frame's own load is refused by the
    // navigation rules, so a frame of another origin is made from a data: document here.
    relay.route("/framing-data.html", { .body = R"(<!doctype html><iframe src="data:text/html,<script>window.webkit.messageHandlers.quillmar.postMessage({type: 'commands', list: [{id: 'from.frame', enabled: true}]})</script>"></iframe>)" });
    open(relay.url("/framing-data.html"));
    ASSERT_TRUE(runUntil([&] { return shell->commands().state().contains("from.frame"); }));
    EXPECT_TRUE(shell->commands().state().at("from.frame").enabled);

    // A relay frame in a relay page reports too.
    open(relay.url("/with-frame.html"));
    evaluate(view, "document.getElementById('frame').src = '/report-frame.html'");
    ASSERT_TRUE(runUntil([&] { return shell->commands().state().contains("framed.report"); }));
    ASSERT_TRUE(runUntil([&] { return !alerts->shown.empty(); }));

    // A frame of another origin never loads at all.
    open(relay.url("/framing.html"));
    settle();
    EXPECT_FALSE(other.wasAskedFor("/report-frame.html"));
}

TEST_F(PageChannel, MalformedBodiesAreDropped)
{
    open(relay.url("/page.html"));
    post(R"({type: "commands", list: [{id: "kept", enabled: true}]})");
    ASSERT_TRUE(runUntil([&] { return shell->commands().state().contains("kept"); }));
    const auto before = shell->commands().state();
    snapshots.clear();

    const char* bodies[] = {
        R"("commands")",
        "42",
        "true",
        "null",
        R"([{type: "commands", list: []}])",
        "{}",
        R"({list: []})",
        R"({type: 1, list: []})",
        R"({type: null})",
        R"({type: "CheckUpdates"})",
        R"({type: "checkupdates"})",
        R"({type: "Commands", list: []})",
        R"({type: "commands"})",
        R"({type: "commands", list: {id: "a"}})",
        R"({type: "commands", list: "[]"})",
        R"({type: "commands", list: null})",
        R"({type: "commands", list: [{id: "a", enabled: true}, "b"]})",
        R"({type: "commands", list: [{id: "a"}, 7]})",
        R"({type: "commands", list: [[{id: "a"}]]})",
        R"({type: "commands", list: [null]})",
        R"({type: "print", list: []})",
        R"({type: ["commands"], list: []})",
    };
    for (const char* body : bodies)
        post(body);
    // Messages arrive in order: one more valid report marks the end of the malformed ones.
    post(R"({type: "commands", list: [{id: "end", enabled: true}]})");
    ASSERT_TRUE(runUntil([&] { return shell->commands().state().contains("end"); }));

    ASSERT_EQ(snapshots.size(), 1u) << "a malformed body changed the states";
    EXPECT_TRUE(alerts->shown.empty());
    EXPECT_NE(before, shell->commands().state());
}

TEST_F(PageChannel, TheWatcherChannelIsNotThePagesToUse)
{
    open(relay.url("/page.html"));
    EXPECT_EQ(evaluate(view, "typeof window.webkit.messageHandlers.quillmarLinks"), "undefined");
    EXPECT_EQ(evaluate(view, "typeof window.webkit.messageHandlers.quillmar"), "object");
}

TEST_F(PageChannel, AReloadEmptiesTheStatesUntilThePageReportsAgain)
{
    open(relay.url("/reporting.html"));
    ASSERT_TRUE(runUntil([&] { return shell->commands().state().contains("page.loaded"); }));
    const auto reported = shell->commands().state();

    // Without a new report, a commit leaves nothing behind.
    post(R"({type: "commands", list: [{id: "extra", enabled: true}]})");
    ASSERT_TRUE(runUntil([&] { return shell->commands().state().contains("extra"); }));
    snapshots.clear();
    webkit_web_view_reload(view);
    ASSERT_TRUE(waitForLoads(2));
    ASSERT_TRUE(runUntil([&] { return shell->commands().state() == reported; }));

    ASSERT_GE(snapshots.size(), 2u);
    EXPECT_TRUE(snapshots.front().empty()) << "the commit did not empty the states first";
    EXPECT_EQ(snapshots.back(), reported);
    EXPECT_FALSE(shell->commands().state().contains("extra"));

    // A page that does not report stays without states after its load.
    snapshots.clear();
    evaluate(view, "location.href = '/page.html'");
    ASSERT_TRUE(waitForLoads(3));
    settle();
    EXPECT_TRUE(shell->commands().state().empty());
    ASSERT_EQ(snapshots.size(), 1u);
}

} // namespace
