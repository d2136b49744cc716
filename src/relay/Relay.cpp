#include "relay/Relay.h"

#include "platform/system/ChildProcess.h"
#include "platform/net/ListeningSockets.h"
#include "platform/async/MainContext.h"

#include <algorithm>
#include <csignal>

#include <unistd.h>

namespace quillmar {

namespace {
constexpr auto pauseBetweenProbes = std::chrono::milliseconds(150);
// How often the pause looks whether the relay has begun to listen.
constexpr auto listenCheckInterval = std::chrono::milliseconds(10);
} // namespace

std::shared_ptr<Relay> Relay::create(std::int64_t port, std::filesystem::path webRoot,
    std::vector<std::string> extraArguments, std::chrono::milliseconds stopGracePeriod)
{
    return std::shared_ptr<Relay>(new Relay(port, std::move(webRoot), std::move(extraArguments), stopGracePeriod));
}

Relay::Relay(std::int64_t port, std::filesystem::path webRoot, std::vector<std::string> extraArguments,
    std::chrono::milliseconds stopGracePeriod)
    : m_port(port)
    , m_webRoot(std::move(webRoot))
    , m_extraArguments(std::move(extraArguments))
    , m_stopGracePeriod(stopGracePeriod)
{
}

// Releasing a Relay leaves its process running; the process watch still reaps it.
Relay::~Relay()
{
    if (m_logFd >= 0)
        close(m_logFd);
}

std::optional<RelayError> Relay::launch()
{
    if (m_process || m_stopping)
        return RelayError { "the relay was already started once by this supervisor" };

    std::filesystem::path script = std::filesystem::absolute(m_webRoot / "tools" / "relay" / "quill_relay.py");
    std::error_code error;
    if (!std::filesystem::exists(script, error))
        return RelayError { "the relay is missing from the app bundle (" + script.string() + ")" };

    OpenedLog log = openLog();
    if (log.fd < 0)
        return RelayError { log.error };

    SpawnOptions options;
    options.executable = interpreterPath;
    options.arguments = { "-I", "-B", script.string(), "--port", std::to_string(m_port) };
    options.arguments.insert(options.arguments.end(), m_extraArguments.begin(), m_extraArguments.end());
    options.workingDirectory = m_webRoot;
    options.outputFd = log.fd;
    // Quillmar's own orderly stop ends the relay, never a signal aimed at Quillmar's terminal.
    options.ownProcessGroup = true;
    auto spawned = ChildProcess::spawn(options);
    if (!spawned.process) {
        close(log.fd);
        return RelayError { spawned.error };
    }
    // The relay writes through its own copy; ours stays for the few lines this program adds.
    m_logFd = log.fd;

    std::weak_ptr<Relay> weakSelf = weak_from_this();
    spawned.process->setExitHandler([weakSelf](std::int32_t status) {
        if (auto self = weakSelf.lock())
            self->handleExit(status);
    });
    m_process = std::move(spawned.process);
    return std::nullopt;
}

void Relay::handleExit(std::int32_t status)
{
    if (m_stopping)
        return;
    m_process.reset();
    if (onUnexpectedExit) {
        // A copy: the callback may drop the last outside reference to this Relay.
        auto callback = onUnexpectedExit;
        callback(status);
    }
}

bool Relay::isRunning() const { return m_process && !m_process->hasEnded(); }

std::optional<pid_t> Relay::processId() const
{
    if (!m_process)
        return std::nullopt;
    return m_process->pid();
}

void Relay::stop()
{
    if (!m_process)
        return;
    m_stopping = true;
    std::unique_ptr<ChildProcess> process = std::move(m_process);

    // Already over (its end perhaps not yet handled on the main context): collect it and
    // send nothing.
    if (process->hasEnded()) {
        process->waitForExit(std::chrono::milliseconds(0));
        return;
    }
    process->sendSignal(SIGTERM);
    if (process->waitForExit(m_stopGracePeriod))
        return;
    // No wait after the kill; the process watch reaps it when it is gone.
    process->sendSignal(SIGKILL);
}

Task<bool> Relay::waitUntilAnswering(std::chrono::milliseconds timeout)
{
    // The caller may drop its reference while we wait.
    auto self = shared_from_this();
    const auto deadline = bootTimeNow() + timeout;
    while (bootTimeNow() < deadline && isRunning()) {
        ProbeOutcome outcome = co_await probe(m_port);
        if (outcome.kind == ProbeOutcome::Kind::Ours)
            co_return true;
        co_await pauseUnlessListening();
    }
    co_return false;
}

// The pause between probes, cut short when the relay begins to listen meanwhile: the next
// probe then finds it at once instead of up to a pause later. A port that already listened
// when the pause began (a relay that listens but does not answer yet) gets the whole pause.
Task<void> Relay::pauseUnlessListening()
{
    auto self = shared_from_this();
    const auto end = bootTimeNow() + pauseBetweenProbes;
    if (ListeningSockets::onLoopbackPort(m_port) != PortListening::No) {
        co_await sleepFor(pauseBetweenProbes);
        co_return;
    }
    while (bootTimeNow() < end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - bootTimeNow());
        co_await sleepFor(std::max(std::chrono::milliseconds(1), std::min(left, listenCheckInterval)));
        if (ListeningSockets::onLoopbackPort(m_port) == PortListening::Yes || !isRunning())
            co_return;
    }
}

} // namespace quillmar
