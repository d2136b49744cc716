#include "webview/NavigationPolicy.h"

#include "webview/MailLink.h"

#include <algorithm>

namespace quillmar {

namespace {

bool isWeb(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

} // namespace

NavigationActionOutcome NavigationPolicy::decideAction(const NavigationActionInfo& action) const
{
    if (action.shouldDownload)
        return { PolicyDecision::Download, {} };
    if (!action.url)
        return { PolicyDecision::Cancel, {} };
    UrlParts parts = UrlParts::parse(*action.url);
    if (!parts.scheme)
        return { PolicyDecision::Cancel, {} };
    const std::string& scheme = *parts.scheme;
    if (scheme == "blob" || scheme == "data" || scheme == "about")
        return { PolicyDecision::Allow, {} };
    if (isWeb(scheme)) {
        if (isSameOrigin(m_origin, *action.url))
            return { PolicyDecision::Allow, {} };
        // Only a link the user followed in the window itself (or into a new window) leaves
        // for the browser; forms, scripts and a sub-frame's own loads stay refused.
        if (action.type == NavigationType::LinkActivated && action.target != TargetFrame::Sub)
            return { PolicyDecision::Cancel, *action.url };
        return { PolicyDecision::Cancel, {} };
    }
    // No other application starts without the user: a mail link opens the mail client when
    // the user followed it, never from a page's script, frame, refresh or form on its own.
    if (scheme == "mailto") {
        if (!action.userGesture)
            return { PolicyDecision::Cancel, {} };
        return { PolicyDecision::Cancel, MailLink::forMailClient(*action.url) };
    }
    return { PolicyDecision::Cancel, {} };
}

PolicyDecision NavigationPolicy::decideResponse(const NavigationResponseInfo& response)
{
    if (response.isHttp && response.contentDisposition) {
        std::string lowered = *response.contentDisposition;
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
            [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); });
        if (lowered.starts_with("attachment"))
            return PolicyDecision::Download;
    }
    if (response.canShowMimeType)
        return PolicyDecision::Allow;
    return PolicyDecision::Download;
}

std::optional<std::string> NavigationPolicy::decideNewWindow(const std::optional<std::string>& url) const
{
    if (!url)
        return std::nullopt;
    UrlParts parts = UrlParts::parse(*url);
    if (parts.scheme && isWeb(*parts.scheme) && !isSameOrigin(m_origin, *url))
        return *url;
    return std::nullopt;
}

} // namespace quillmar
