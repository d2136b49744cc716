#pragma once

// The live command states the page last reported. Each report replaces the whole table and
// notifies observers (the menu bar), even when nothing changed.

#include "platform/async/ChangeNotifier.h"

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quillmar {

struct CommandState {
    bool enabled = false;
    std::optional<bool> checked;     // absent: not checkable
    std::optional<std::string> title; // absent: the catalog's title

    bool operator==(const CommandState&) const = default;
};

class CommandStore {
public:
    using StateTable = std::map<std::string, CommandState>;

    const StateTable& state() const { return m_state; }
    void setState(StateTable state);

    // Builds a table from the page's report (an array of objects) by the report rules:
    // elements without a string "id" are skipped, wrong-typed fields take their defaults,
    // and a later element with the same id replaces an earlier one.
    static StateTable tableFromReport(const nlohmann::json& list);

    ChangeNotifier& changed() { return m_changed; }

private:
    StateTable m_state;
    ChangeNotifier m_changed;
};

} // namespace quillmar
