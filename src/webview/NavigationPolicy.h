#pragma once

// Which navigations, responses and new-window requests the window follows. The relay's pages
// load here; other web sites and mail addresses go to the user's default applications (the
// mail client only on the user's own action, and only with the ordinary fields); downloads are
// recognised; everything else is refused without a word.

#include "webview/UrlParts.h"

#include <optional>
#include <string>

namespace quillmar {

enum class PolicyDecision { Allow, Cancel, Download };

enum class NavigationType { LinkActivated, FormSubmitted, BackForward, Reload, FormResubmitted, Other };

// The frame a navigation will load in; NewWindow when it asks for a window of its own.
enum class TargetFrame { Main, Sub, NewWindow };

struct NavigationActionInfo {
    bool shouldDownload = false; // e.g. a link with a download attribute
    std::optional<std::string> url;
    NavigationType type = NavigationType::Other;
    TargetFrame target = TargetFrame::Main;
    // The user's click or key started it, directly or through script that ran in answer.
    bool userGesture = false;
};

struct NavigationResponseInfo {
    bool isHttp = false;
    // The Content-Disposition header's value, when the response has one.
    std::optional<std::string> contentDisposition;
    bool canShowMimeType = false;
};

struct NavigationActionOutcome {
    PolicyDecision decision = PolicyDecision::Cancel;
    std::optional<std::string> openExternally; // hand this URL to the desktop

    bool operator==(const NavigationActionOutcome&) const = default;
};

class NavigationPolicy {
public:
    explicit NavigationPolicy(UrlParts relayOrigin) : m_origin(std::move(relayOrigin)) { }

    NavigationActionOutcome decideAction(const NavigationActionInfo& action) const;
    static PolicyDecision decideResponse(const NavigationResponseInfo& response);
    // The URL to open externally for a request for a new window, if any. No window is
    // ever made.
    std::optional<std::string> decideNewWindow(const std::optional<std::string>& url) const;

    const UrlParts& origin() const { return m_origin; }

private:
    UrlParts m_origin;
};

} // namespace quillmar
