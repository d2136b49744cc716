// The start sequence: probe the port, launch the relay or explain why not, wait for it to
// answer, and react when it ends on its own.

#include "shell/Shell.h"

#include "platform/async/MainContext.h"
#include "platform/system/Resources.h"
#include "platform/system/StartTrace.h"
#include "relay/Relay.h"
#include "shell/BlockedTexts.h"

#include <chrono>

namespace quillmar {

void Shell::start()
{
    if (std::holds_alternative<Running>(m_phase))
        return;
    stopOwnRelay();
    setPhase(Starting {});
    spawn(startTask(weak_from_this()));
}

void Shell::stopOwnRelay()
{
    if (auto own = std::exchange(m_relay, nullptr))
        own->stop();
}

void Shell::attach()
{
    setPhase(Running { relayURL() });
}

void Shell::relayStopped(std::int32_t status)
{
    m_relay = nullptr;
    setPhase(BlockedTexts::relayStopped(status, logSummary()));
}

std::string Shell::logSummary()
{
    return BlockedTexts::logSummary(Relay::logPath().string(), Relay::logTail(6));
}

// Holds the Shell weakly across every wait, so a Shell that goes away ends the task.
Task<void> Shell::startTask(std::weak_ptr<Shell> weakShell)
{
    std::int64_t port;
    if (auto shell = weakShell.lock())
        port = shell->port();
    else
        co_return;

    ProbeOutcome outcome = co_await Relay::probe(port);
    StartTrace::mark("port probed");
    auto shell = weakShell.lock();
    if (!shell)
        co_return;
    switch (outcome.kind) {
    case ProbeOutcome::Kind::Ours:
        shell->setPhase(BlockedTexts::alreadyRunning(outcome.text, port));
        co_return;
    case ProbeOutcome::Kind::Other:
        shell->setPhase(BlockedTexts::portInUse(port, outcome.text));
        co_return;
    case ProbeOutcome::Kind::Free:
        break;
    }

    // The port is free: launch the bundled relay.
    auto resources = shell->m_services.resourcesFolder ? shell->m_services.resourcesFolder() : resourcesFolder();
    if (!resources) {
        shell->setPhase(BlockedTexts::incomplete());
        co_return;
    }
    auto newRelay = Relay::create(port, *resources / "web", shell->extraArguments());
    newRelay->onUnexpectedExit = [weakShell](std::int32_t status) {
        if (auto shell = weakShell.lock())
            shell->relayStopped(status);
    };
    if (auto error = newRelay->launch()) {
        shell->setPhase(BlockedTexts::cannotStart(error->description));
        co_return;
    }
    StartTrace::mark("relay launched");
    shell->m_relay = newRelay;
    const auto answerTimeLimit = shell->m_config.relayAnswerTimeLimit;
    shell.reset();

    bool answered = co_await newRelay->waitUntilAnswering(answerTimeLimit);
    shell = weakShell.lock();
    if (!shell) {
        newRelay->stop();
        co_return;
    }
    if (answered) {
        StartTrace::mark("relay answered");
        shell->setPhase(Running { shell->relayURL() });
        co_return;
    }
    if (newRelay->isRunning()) {
        // Alive but silent: never leave it behind.
        newRelay->stop();
        if (shell->m_relay == newRelay)
            shell->m_relay = nullptr;
        shell->setPhase(BlockedTexts::noAnswer(port, logSummary(), answerTimeLimit));
    }
    // Otherwise it ended on its own, and relayStopped shows why.
}

} // namespace quillmar
