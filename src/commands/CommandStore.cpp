/*
 * Keeps the latest command states and builds such a table from the page's JSON report, passing
 * over unusable elements instead of failing.
 */
#include "commands/CommandStore.h"

#include <nlohmann/json.hpp>

namespace quillmar {

void CommandStore::setState(StateTable state)
{
    // Stored before the notification, because observers read the new table through state() while
    // they are being notified.
    m_state = std::move(state);
    m_changed.notify();
}

CommandStore::StateTable CommandStore::tableFromReport(const nlohmann::json& list)
{
    StateTable table;
    if (!list.is_array())
        return table;
    for (const auto& element : list) {
        if (!element.is_object() || element.empty())
            continue;
        auto id = element.find("id");
        if (id == element.end() || !id->is_string())
            continue;
        CommandState state;
        if (auto enabled = element.find("enabled"); enabled != element.end() && enabled->is_boolean())
            state.enabled = enabled->get<bool>();
        if (auto checked = element.find("checked"); checked != element.end() && checked->is_boolean())
            state.checked = checked->get<bool>();
        if (auto title = element.find("title"); title != element.end() && title->is_string())
            state.title = title->get<std::string>();
        // Replaces the whole state without merging: after {"id": "a", "enabled": true}, a later
        // {"id": "a"} leaves "a" disabled.
        table.insert_or_assign(id->get<std::string>(), std::move(state));
    }
    return table;
}

} // namespace quillmar
