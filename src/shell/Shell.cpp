/*
 * Builds the Shell and holds its small state changes: the phase, the command table and the handles
 * given to others.
 */
#include "shell/Shell.h"

#include "relay/Relay.h"

#include <nlohmann/json.hpp>

namespace quillmar {

std::shared_ptr<Shell> Shell::create(ShellConfig config, ShellServices services)
{
    // The constructor is private, which rules out make_shared; shared ownership is what lets
    // weak_from_this work.
    return std::shared_ptr<Shell>(new Shell(std::move(config), std::move(services)));
}

Shell::Shell(ShellConfig config, ShellServices services)
    : m_config(std::move(config))
    , m_services(std::move(services))
{
}

std::string Shell::relayURL() const
{
    return "http://127.0.0.1:" + std::to_string(m_config.port) + "/";
}

void Shell::setPhase(Phase phase)
{
    // Assigned before notifying, since subscribers such as the upload queue read phase() when they
    // are called.
    m_phase = std::move(phase);
    m_phaseChanged.notify();
}

std::function<void(const Cmd&)> Shell::commandRunner()
{
    return [weak = weak_from_this()](const Cmd& cmd) {
        if (auto shell = weak.lock())
            shell->run(cmd);
    };
}

PageServices Shell::pageServices() const
{
    return { m_services.workspace, m_services.alerts, m_services.openPanel };
}

void Shell::applyCommandStates(const nlohmann::json& list)
{
    m_commands.setState(CommandStore::tableFromReport(list));
}

} // namespace quillmar
