// Navigation, response and new-window decisions in the real web engine, with pages of the
// relay origin and of another port on loopback.

#include "WebViewTestSupport.h"

using namespace quillmar;
using namespace quillmar::testing;
using nlohmann::json;

namespace {

// Drives a real web view showing relay pages and checks what each kind of navigation leads to: a
// load in the window, an address handed to the workspace, a download, or a refusal without a
// trace. Every test opens a relay page, triggers navigations by links or scripts, then compares
// workspace->openedUris, the downloads, the other server's requests and the page still shown.
// Since the engine decides asynchronously, a test first waits for a sign that the decision was
// reached, and settle() leaves room for late effects before most checks that nothing more
// happened.
class NavigationPolicyGui : public HostedWebViewTest {
protected:
    // A refused navigation: the engine asked, nothing opened, the other server saw nothing and
    // the page stayed.
    void expectRefusedSilently(const std::string& url, const std::string& page)
    {
        // Waiting for the engine's question keeps the checks below from passing merely because the
        // navigation had not begun. A failed ASSERT returns from this helper only; the calling
        // test goes on.
        ASSERT_TRUE(log.waitFor(url)) << "the engine never asked about " << url;
        settle();
        // The whole list must be empty, so this helper fits only while a test has had nothing
        // opened outside.
        EXPECT_EQ(workspace->openedUris, std::vector<std::string> {}) << url;
        EXPECT_TRUE(other.requests().empty()) << url;
        EXPECT_TRUE(pageStayed(page)) << url;
    }

    PolicyLog log;
};

TEST_F(NavigationPolicyGui, LinksToOtherOriginsOpenExternallyAndThePageStays)
{
    const std::string page = relay.url("/page.html");
    open(page);
    const std::string targets[] = {
        other.url("/elsewhere?q=1"), // same host, another port
        "http://localhost:" + std::to_string(relay.port()) + "/page.html", // another host text
        "https://example.invalid/manual",
        "mailto:support@example.invalid?subject=Printer",
    };
    std::vector<std::string> expected;
    for (const auto& target : targets) {
        clickLink(target);
        expected.push_back(target);
        // The expected count grows by one per click: at the third target the loop goes on only at
        // exactly 3 opened addresses. Clicks therefore cannot overtake each other, and a double
        // hand-over overshoots the count and fails.
        ASSERT_TRUE(runUntil([&] { return workspace->openedUris.size() == expected.size(); })) << target;
    }
    // A new-window link to another site goes out too.
    clickLink(other.url("/blank"), "_blank");
    expected.push_back(other.url("/blank"));
    ASSERT_TRUE(runUntil([&] { return workspace->openedUris.size() == expected.size(); }));

    // Leaves time for a late duplicate, which would make the list longer than the five expected
    // entries.
    settle();
    EXPECT_EQ(workspace->openedUris, expected);
    EXPECT_TRUE(other.requests().empty());
    EXPECT_TRUE(pageStayed(page));
    EXPECT_EQ(loads, 1);
}

TEST_F(NavigationPolicyGui, RelayLinksLoadInTheWindow)
{
    open(relay.url("/page.html"));
    clickLink(relay.url("/bare.html"));
    // The count is cumulative: open() made the first load, the clicked link makes the second.
    ASSERT_TRUE(waitForLoads(2));
    EXPECT_EQ(host().committedUrl(), relay.url("/bare.html"));
    EXPECT_TRUE(workspace->openedUris.empty());
}

TEST_F(NavigationPolicyGui, AFormPostToAnotherOriginIsRefusedSilently)
{
    const std::string page = relay.url("/page.html");
    open(page);
    // As a JSON value the address dumps with quotes and escapes, ready to be spliced into the
    // script as a string literal.
    nlohmann::json action = other.url("/submit");
    // The field gives the post a body, so this is a real submission with data, sent by script
    // without a click.
    evaluate(view, "(() => { const f = document.createElement('form'); f.method = 'post'; f.action = " + action.dump()
            + "; const i = document.createElement('input'); i.name = 'gcode'; i.value = 'G28'; f.append(i);"
              " document.body.append(f); f.submit(); })()");
    expectRefusedSilently(other.url("/submit"), page);
    EXPECT_TRUE(other.posts().empty());
}

TEST_F(NavigationPolicyGui, AScriptNavigationToAnotherOriginIsRefusedSilently)
{
    const std::string page = relay.url("/page.html");
    open(page);
    nlohmann::json target = other.url("/moved");
    // No link is clicked here. The same kind of address goes to the workspace when it comes from a
    // link in the main page, but a script's navigation is dropped.
    evaluate(view, "location.href = " + target.dump());
    expectRefusedSilently(other.url("/moved"), page);
}

TEST_F(NavigationPolicyGui, ALinkInASubFrameTargetingThatFrameIsRefusedWithoutOpening)
{
    const std::string page = relay.url("/with-frame.html");
    open(page);
    // The frame's window exists before its document has run, so the test waits for a flag from the
    // frame's side. The double negation turns a missing flag into false.
    ASSERT_TRUE(runUntil([&] { return evaluate(view, "!!(frames[0] && frames[0].frameStayed)") == true; }));
    // Kept as script text and evaluated at each click, so the link is made inside the frame's
    // document instead of the main page's.
    const std::string frameDocument = "document.getElementById('frame').contentDocument";

    clickLink(other.url("/in-frame"), "", frameDocument);
    expectRefusedSilently(other.url("/in-frame"), page);
    // The main page staying says nothing about the frame, so its address is read too. The script
    // may read it because both documents come from the relay's origin.
    EXPECT_EQ(evaluate(view, "frames[0].location.href"), relay.url("/frame.html"));

    clickLink(other.url("/in-frame-self"), "_self", frameDocument);
    expectRefusedSilently(other.url("/in-frame-self"), page);

    // A link in the main page that names the frame as its target is the same case.
    clickLink(other.url("/into-frame"), "inner");
    expectRefusedSilently(other.url("/into-frame"), page);

    // The same frame's link aimed at the whole window does open outside.
    clickLink(other.url("/to-top"), "_top", frameDocument);
    // This case has to come last: the refusals above require an empty list, and the address opened
    // here ends that.
    ASSERT_TRUE(runUntil([&] { return !workspace->openedUris.empty(); }));
    EXPECT_EQ(workspace->openedUris, std::vector<std::string> { other.url("/to-top") });
    EXPECT_TRUE(pageStayed(page));
}

TEST_F(NavigationPolicyGui, AttachmentsInAnyLetterCaseBecomeDownloads)
{
    const std::string page = relay.url("/page.html");
    const std::pair<const char*, const char*> dispositions[] = {
        { "/a1", "attachment" },
        { "/a2", "ATTACHMENT; filename=\"bed.gcode\"" },
        { "/a3", "Attachment;filename=log.txt" },
    };
    for (const auto& [path, disposition] : dispositions)
        relay.route(path, { .contentType = "text/plain", .body = "G28\n", .headers = { { "Content-Disposition", disposition } } });
    // The word attachment stands only in the file name here, so a search through the whole header
    // would mistake this for a download.
    relay.route("/inline", { .contentType = "text/plain", .body = "shown", .headers = { { "Content-Disposition", "inline; filename=attachment.txt" } } });
    open(page);

    for (const auto& [path, disposition] : dispositions) {
        const std::string url = relay.url(path);
        evaluate(view, "location.href = " + nlohmann::json(url).dump());
        // The emptiness check comes first because back() on an empty vector is undefined. Waiting
        // for each address in turn keeps the next navigation from replacing one still under way.
        ASSERT_TRUE(runUntil([&] { return !downloads.empty() && downloads.back() == url; })) << disposition;
    }
    settle();
    // A download must not commit: the page's address is unchanged after all three.
    EXPECT_EQ(host().committedUrl(), page);
    EXPECT_EQ(downloads.size(), 3u);

    // Another word first: the page shows it.
    evaluate(view, "location.href = '/inline'");
    ASSERT_TRUE(runUntil([&] { return host().committedUrl() == relay.url("/inline"); }));
    EXPECT_EQ(downloads.size(), 3u);
}

TEST_F(NavigationPolicyGui, ATypeTheViewCannotShowBecomesADownload)
{
    const std::string page = relay.url("/page.html");
    // No Content-Disposition is sent, so the content type alone decides.
    relay.route("/prints.zip", { .contentType = "application/zip", .body = std::string("PK\x03\x04", 4) });
    open(page);
    evaluate(view, "location.href = '/prints.zip'");
    ASSERT_TRUE(runUntil([&] { return !downloads.empty(); }));
    EXPECT_EQ(downloads, std::vector<std::string> { relay.url("/prints.zip") });
    settle();
    EXPECT_EQ(host().committedUrl(), page);
}

TEST_F(NavigationPolicyGui, ALinkWithADownloadAttributeBecomesADownload)
{
    const std::string page = relay.url("/page.html");
    relay.route("/sample.gcode", { .contentType = "text/plain", .body = "G28\n" });
    open(page);
    // Plain text without a disposition would otherwise be shown, so the final true, the download
    // attribute, makes the difference.
    clickLink(relay.url("/sample.gcode"), "", "document", true);
    ASSERT_TRUE(runUntil([&] { return !downloads.empty(); }));
    EXPECT_EQ(downloads, std::vector<std::string> { relay.url("/sample.gcode") });
    settle();
    EXPECT_TRUE(pageStayed(page));
    EXPECT_TRUE(workspace->openedUris.empty());
}

TEST_F(NavigationPolicyGui, WindowOpenGoesOutOnlyForOtherSites)
{
    const std::string page = relay.url("/page.html");
    open(page);
    const std::string foreign = other.url("/popup");
    // The void operator discards what window.open returns, leaving undefined as the script's
    // result.
    evaluate(view, "void window.open(" + json(foreign).dump() + ")");
    ASSERT_TRUE(runUntil([&] { return !workspace->openedUris.empty(); }));
    EXPECT_EQ(workspace->openedUris, std::vector<std::string> { foreign });

    for (const std::string& url : { relay.url("/bare.html"), std::string("about:blank") }) {
        evaluate(view, "void window.open(" + json(url).dump() + ")");
        // Both addresses must reach the policy; otherwise the unchanged list below would prove
        // nothing about its answer.
        ASSERT_TRUE(log.waitFor(url)) << url;
    }
    // Without an address there is nothing to wait for in the log, so this call relies on settle()
    // below.
    evaluate(view, "void window.open()");
    // The engine's answer to each: no window.
    EXPECT_EQ(evaluate(view, "window.open('/bare.html') === null"), true);
    settle();
    EXPECT_EQ(workspace->openedUris, std::vector<std::string> { foreign });
    EXPECT_FALSE(relay.wasAskedFor("/bare.html"));
    EXPECT_TRUE(other.requests().empty());
    EXPECT_TRUE(pageStayed(page));
}

TEST_F(NavigationPolicyGui, WindowOpenFromATimerIsAskedToo)
{
    // No click started it: the engine's pop-up blocker must not drop it before the policy sees it.
    open(relay.url("/page.html"));
    const std::string foreign = other.url("/later");
    // The delay lets the evaluated script end first, so the timer alone makes the call.
    evaluate(view, "void setTimeout(() => window.open(" + json(foreign).dump() + "), 100)");
    ASSERT_TRUE(runUntil([&] { return !workspace->openedUris.empty(); }));
    EXPECT_EQ(workspace->openedUris, std::vector<std::string> { foreign });
    EXPECT_TRUE(pageStayed(relay.url("/page.html")));
}

} // namespace
