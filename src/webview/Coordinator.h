#pragma once

// Receives everything the web view reports while the relay's page is shown: the page's
// messages, navigation, response and new-window decisions, committed loads. One per web view;
// it keeps its PageController alive, the controller never refers back to it.

#include "webview/Downloads.h"
#include "webview/LinkActivations.h"
#include "webview/NavigationPolicy.h"
#include "webview/PageController.h"
#include "webview/ScriptDialogs.h"
#include "webview/UrlParts.h"
#include "webview/WebProcessCrashes.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar {

class Coordinator {
public:
    // `origin` is the start URL of the view; only its scheme, host and port are used.
    Coordinator(const std::string& origin, std::shared_ptr<PageController> controller);

    bool isSameOrigin(std::string_view url) const;
    // Downloads in flight; shared so that a save panel still open can tell it has gone.
    const std::shared_ptr<Downloads>& downloads() const { return m_downloads; }

    // A message posted to a script message handler. `documentUrl` is the URL of the posting
    // view's committed top-level document.
    void didReceiveScriptMessage(std::string_view handlerName, const std::optional<std::string>& documentUrl,
        const nlohmann::json& body);

    // A note from the frame watcher about a link activation (see LinkActivations).
    void didNoteLinkActivation(const nlohmann::json& body);

    // Navigation requests: the decision to answer with. Opening elsewhere happens here.
    PolicyDecision decideNavigationAction(NavigationActionInfo action);
    PolicyDecision decideNavigationResponse(const NavigationResponseInfo& response) const;
    // A request for a new window: never granted; a foreign web address opens externally.
    void decideNewWindow(const std::optional<std::string>& url);

    // A new document replaced the old one: its command states go.
    void didCommitNavigation();

    // The web process ended unexpectedly: the page and its command states are gone. Returns
    // whether to load the page again (see WebProcessCrashes).
    bool didTerminateWebProcess(WebProcessCrashes::Clock::time_point when);
    // The user asked for the page again after the reloads had stopped.
    void forgetWebProcessCrashes() { m_crashes.forget(); }

    // The page's file inputs and alert, confirm and prompt calls.
    ScriptDialogs& dialogs() { return m_dialogs; }

private:
    void openExternally(const std::string& url);

    NavigationPolicy m_policy;
    std::shared_ptr<PageController> m_controller;
    PageServices m_services;
    LinkActivations m_linkActivations;
    std::shared_ptr<Downloads> m_downloads;
    WebProcessCrashes m_crashes;
    ScriptDialogs m_dialogs; // last: its requests are answered before the rest goes
};

} // namespace quillmar
