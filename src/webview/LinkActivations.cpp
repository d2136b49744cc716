/*
 * Reads link notes from JSON and queues them, oldest first, until a link decision asks for one by
 * URL. The Coordinator feeds both ends.
 */
#include "webview/LinkActivations.h"

#include <nlohmann/json.hpp>

namespace quillmar {

std::optional<LinkActivation> LinkActivation::read(const nlohmann::json& body)
{
    if (!body.is_object())
        return std::nullopt;
    auto url = body.find("url");
    auto subFrame = body.find("subFrame");
    auto download = body.find("download");
    if (url == body.end() || !url->is_string() || subFrame == body.end() || !subFrame->is_boolean()
        || download == body.end() || !download->is_boolean())
        return std::nullopt;
    return LinkActivation { url->get<std::string>(), subFrame->get<bool>(), download->get<bool>() };
}

void LinkActivations::note(LinkActivation activation)
{
    // Notes whose navigation never happens would pile up until the next link decision; beyond 16
    // the oldest goes.
    m_pending.push_back(std::move(activation));
    while (m_pending.size() > maximumPending)
        m_pending.pop_front();
}

std::optional<LinkActivation> LinkActivations::take(const std::string& url)
{
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (it->url == url) {
            // Moved out before the erase destroys it. With A, B, C pending, taking B drops A and
            // leaves C.
            LinkActivation found = std::move(*it);
            m_pending.erase(m_pending.begin(), it + 1);
            return found;
        }
    }
    // Every note here came before this decision and none was about it: their navigations
    // never happened.
    m_pending.clear();
    return std::nullopt;
}

} // namespace quillmar
