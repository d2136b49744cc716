/*
 * Checks the rules that decide where the web view may go, as tables of inputs and expected results
 * run against one policy built for a local relay address. decideAction judges a navigation before
 * it starts and may also return a URL to open outside the view. decideResponse judges what came
 * back, and decideNewWindow yields a URL for a requested window or nothing. The functions under
 * test return plain values, so the rows are independent and can be reordered or extended freely.
 */
#include "webview/NavigationPolicy.h"

#include <gtest/gtest.h>

using namespace quillmar;

namespace {

// The relay is matched by scheme, host and port together: port 48853 or the name localhost already
// counts as foreign in the rows below.
const NavigationPolicy policy { UrlParts::parse("http://127.0.0.1:48852/") };

struct ActionCase {
    const char* label;
    NavigationActionInfo action;
    // The expected decision, and the URL to open outside the view. An empty second value means
    // that nothing is opened.
    NavigationActionOutcome outcome;
};

constexpr auto Link = NavigationType::LinkActivated;
constexpr auto Form = NavigationType::FormSubmitted;
constexpr auto Other = NavigationType::Other;
constexpr auto Reload = NavigationType::Reload;
constexpr auto BackForward = NavigationType::BackForward;
constexpr auto Main = TargetFrame::Main;
constexpr auto Sub = TargetFrame::Sub;
constexpr auto NewWindow = TargetFrame::NewWindow;
constexpr auto Allow = PolicyDecision::Allow;
constexpr auto Cancel = PolicyDecision::Cancel;
constexpr auto Download = PolicyDecision::Download;

TEST(NavigationPolicy, Actions)
{
    const std::string foreign = "https://example.com/manual";
    // The columns are the download flag, the URL, the navigation type, the target frame and, where
    // given, whether a user gesture stood behind it. The download flag wins over everything else,
    // even a missing URL. A foreign web link is cancelled but handed outside, though only from the
    // main frame or a new window, and a gesture is not needed. A mailto needs the gesture instead,
    // whatever the frame or type, and keeps only permitted fields:
    // "mailto:a@b?attach=/etc/passwd&subject=x" becomes "mailto:a@b?subject=x". Schemes are
    // compared with case, so "HTTPS:" and "MAILTO:" open nothing.
    const ActionCase cases[] = {
        { "download, foreign", { true, foreign, Link, Main }, { Download, {} } },
        { "download, relay", { true, "http://127.0.0.1:48852/file.gcode", Other, Sub }, { Download, {} } },
        { "download, custom scheme", { true, "x-thing:1", Other, Main }, { Download, {} } },
        { "download, no url", { true, std::nullopt, Other, Main }, { Download, {} } },
        { "no url", { false, std::nullopt, Link, Main }, { Cancel, {} } },
        { "no scheme", { false, "/relative", Link, Main }, { Cancel, {} } },
        { "blob", { false, "blob:http://127.0.0.1:48852/1", Other, Sub }, { Allow, {} } },
        { "data", { false, "data:text/plain,x", Link, Main }, { Allow, {} } },
        { "about", { false, "about:blank", Other, Sub }, { Allow, {} } },
        { "relay page", { false, "http://127.0.0.1:48852/settings", Link, Main }, { Allow, {} } },
        { "relay form", { false, "http://127.0.0.1:48852/upload", Form, Main }, { Allow, {} } },
        { "relay in sub-frame", { false, "http://127.0.0.1:48852/frame", Other, Sub }, { Allow, {} } },
        { "foreign link in main frame", { false, foreign, Link, Main }, { Cancel, foreign } },
        { "foreign link into new window", { false, foreign, Link, NewWindow }, { Cancel, foreign } },
        { "foreign link in sub-frame", { false, foreign, Link, Sub }, { Cancel, {} } },
        { "foreign form", { false, foreign, Form, Main }, { Cancel, {} } },
        { "foreign script navigation", { false, foreign, Other, Main }, { Cancel, {} } },
        { "foreign reload", { false, foreign, Reload, Main }, { Cancel, {} } },
        { "foreign back/forward", { false, foreign, BackForward, Main }, { Cancel, {} } },
        { "foreign sub-frame load", { false, foreign, Other, Sub }, { Cancel, {} } },
        { "relay host, other port", { false, "http://127.0.0.1:48853/", Link, Main }, { Cancel, "http://127.0.0.1:48853/" } },
        { "relay as localhost", { false, "http://localhost:48852/", Link, Main }, { Cancel, "http://localhost:48852/" } },
        { "mailto link the user followed", { false, "mailto:help@example.com", Link, Main, true }, { Cancel, "mailto:help@example.com" } },
        { "mailto into a new window", { false, "mailto:help@example.com", Link, NewWindow, true }, { Cancel, "mailto:help@example.com" } },
        { "mailto by script answering a click, in a sub-frame", { false, "mailto:a@b", Other, Sub, true }, { Cancel, "mailto:a@b" } },
        { "mailto by a form the user sent", { false, "mailto:a@b?body=x", Form, Main, true }, { Cancel, "mailto:a@b?body=x" } },
        { "mailto fields filtered", { false, "mailto:a@b?attach=/etc/passwd&subject=x", Link, Main, true }, { Cancel, "mailto:a@b?subject=x" } },
        { "mailto link clicked by script", { false, "mailto:help@example.com", Link, Main, false }, { Cancel, {} } },
        { "mailto by script at load", { false, "mailto:a@b", Other, Main, false }, { Cancel, {} } },
        { "mailto in a sub-frame's own load", { false, "mailto:a@b", Other, Sub, false }, { Cancel, {} } },
        { "mailto by a form sent by script", { false, "mailto:a@b?body=x", Form, Main, false }, { Cancel, {} } },
        { "foreign link without a gesture still opens", { false, foreign, Link, Main, false }, { Cancel, foreign } },
        { "file", { false, "file:///etc/passwd", Link, Main }, { Cancel, {} } },
        { "javascript", { false, "javascript:alert(1)", Link, Main }, { Cancel, {} } },
        { "custom", { false, "x-app://open", Link, Main }, { Cancel, {} } },
        { "scheme case counts", { false, "HTTPS://example.com/", Link, Main }, { Cancel, {} } },
        { "Mailto in capitals", { false, "MAILTO:a@b", Link, Main, true }, { Cancel, {} } },
        { "About in capitals", { false, "ABOUT:blank", Other, Main }, { Cancel, {} } },
    };
    // The label is printed on failure, since all rows share this one assertion.
    for (const auto& c : cases)
        EXPECT_EQ(policy.decideAction(c.action), c.outcome) << c.label;
}

struct ResponseCase {
    const char* label;
    // In order: whether the response came over HTTP, its disposition header if there was one, and
    // whether the view can display the content.
    NavigationResponseInfo response;
    PolicyDecision decision;
};

TEST(NavigationPolicy, Responses)
{
    // Two things lead to a download: content that cannot be displayed, or an HTTP header that
    // begins with "attachment" in any case. Only the start is compared, so " attachment" with a
    // leading space and "inline; filename=attachment.txt" are both allowed. Without HTTP the
    // header text is disregarded.
    const ResponseCase cases[] = {
        { "attachment", { true, "attachment", true }, Download },
        { "attachment with file name", { true, "attachment; filename=\"a.gcode\"", true }, Download },
        { "capitals and file name", { true, "ATTACHMENT; filename=log.txt", true }, Download },
        { "mixed case", { true, "AttachMent", true }, Download },
        { "word run on", { true, "attachments-please", true }, Download }, // only the beginning counts
        { "inline", { true, "inline", true }, Allow },
        { "inline naming attachment", { true, "inline; filename=attachment.txt", true }, Allow },
        { "leading space", { true, " attachment", true }, Allow },
        { "empty header", { true, "", true }, Allow },
        { "no header, displayable", { true, std::nullopt, true }, Allow },
        { "no header, not displayable", { true, std::nullopt, false }, Download },
        { "inline, not displayable", { true, "inline", false }, Download },
        { "not http, attachment text", { false, "attachment", true }, Allow },
        { "not http, not displayable", { false, std::nullopt, false }, Download },
    };
    // Called on the class, not on the policy object, so the relay address plays no part in this
    // decision.
    for (const auto& c : cases)
        EXPECT_EQ(NavigationPolicy::decideResponse(c.response), c.decision) << c.label;
}

TEST(NavigationPolicy, NewWindows)
{
    // A URL returned here is one to open outside the view; nullopt means that no window results.
    // Port 9 on the relay's host is still foreign, while the relay's own /help yields nothing.
    EXPECT_EQ(policy.decideNewWindow("https://example.com/"), "https://example.com/");
    EXPECT_EQ(policy.decideNewWindow("http://127.0.0.1:9/"), "http://127.0.0.1:9/");
    EXPECT_EQ(policy.decideNewWindow("http://127.0.0.1:48852/help"), std::nullopt);
    EXPECT_EQ(policy.decideNewWindow("about:blank"), std::nullopt);
    // Unlike decideAction, this call receives no gesture, and a mailto is turned down.
    EXPECT_EQ(policy.decideNewWindow("mailto:a@b"), std::nullopt);
    EXPECT_EQ(policy.decideNewWindow("/relative"), std::nullopt);
    EXPECT_EQ(policy.decideNewWindow(std::nullopt), std::nullopt);
}

} // namespace
