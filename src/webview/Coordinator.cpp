#include "webview/Coordinator.h"

#include "platform/ports/Workspace.h"
#include "webview/PageMessage.h"

#include <nlohmann/json.hpp>

namespace quillmar {

Coordinator::Coordinator(const std::string& origin, std::shared_ptr<PageController> controller)
    : m_policy(UrlParts::parse(origin))
    , m_controller(std::move(controller))
    , m_services(m_controller->pageServices())
    , m_downloads(std::make_shared<Downloads>(m_services.alerts))
    , m_dialogs(m_services.alerts, m_services.openPanel)
{
}

bool Coordinator::isSameOrigin(std::string_view url) const
{
    return quillmar::isSameOrigin(m_policy.origin(), url);
}

void Coordinator::didReceiveScriptMessage(std::string_view handlerName, const std::optional<std::string>& documentUrl,
    const nlohmann::json& body)
{
    PageMessage message = PageMessage::read(handlerName, documentUrl, body, m_policy.origin());
    switch (message.action) {
    case PageMessage::Action::Ignore:
        break;
    case PageMessage::Action::CheckUpdates:
        m_controller->checkForUpdates();
        break;
    case PageMessage::Action::ApplyCommandStates:
        m_controller->applyCommandStates(message.list);
        break;
    }
}

void Coordinator::didNoteLinkActivation(const nlohmann::json& body)
{
    if (auto activation = LinkActivation::read(body))
        m_linkActivations.note(std::move(*activation));
}

PolicyDecision Coordinator::decideNavigationAction(NavigationActionInfo action)
{
    if (action.type == NavigationType::LinkActivated && action.url) {
        auto activation = m_linkActivations.take(*action.url);
        if (activation)
            action.shouldDownload = action.shouldDownload || activation->download;
        // The watcher sees every link in the window's own page. A link it did not see, or saw
        // with another address, lay where it cannot watch (a frame without scripts) or was
        // changed by its page after the click: it counts as a sub-frame's link.
        if (action.target == TargetFrame::Main && (!activation || activation->targetsSubFrame))
            action.target = TargetFrame::Sub;
    }
    NavigationActionOutcome outcome = m_policy.decideAction(action);
    if (outcome.openExternally)
        openExternally(*outcome.openExternally);
    return outcome.decision;
}

PolicyDecision Coordinator::decideNavigationResponse(const NavigationResponseInfo& response) const
{
    return NavigationPolicy::decideResponse(response);
}

void Coordinator::decideNewWindow(const std::optional<std::string>& url)
{
    if (auto external = m_policy.decideNewWindow(url))
        openExternally(*external);
}

void Coordinator::didCommitNavigation()
{
    m_controller->applyCommandStates(nlohmann::json::array());
}

bool Coordinator::didTerminateWebProcess(WebProcessCrashes::Clock::time_point when)
{
    // No page can run its commands any more; a reloaded one reports afresh.
    m_controller->applyCommandStates(nlohmann::json::array());
    return m_crashes.reloadAfterCrash(when);
}

void Coordinator::openExternally(const std::string& url)
{
    if (const auto& workspace = m_services.workspace)
        workspace->openUri(url);
}

} // namespace quillmar
