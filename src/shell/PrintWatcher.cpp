#include "shell/PrintWatcher.h"

#include "platform/ports/DesktopNotifier.h"
#include "platform/async/MainContext.h"
#include "platform/ports/SessionInhibitor.h"
#include "relay/Relay.h"
#include "shell/Shell.h"

namespace quillmar {

std::shared_ptr<PrintWatcher> PrintWatcher::create(std::shared_ptr<Shell> shell, PrintWatcherServices services,
    std::chrono::milliseconds interval)
{
    auto watcher = std::shared_ptr<PrintWatcher>(new PrintWatcher(shell, std::move(services), interval));
    std::weak_ptr<PrintWatcher> weak = watcher;
    watcher->m_phaseSubscription = shell->phaseChanged().subscribe([weak] {
        if (auto self = weak.lock())
            self->phaseChanged();
    });
    watcher->phaseChanged();
    return watcher;
}

PrintWatcher::PrintWatcher(std::shared_ptr<Shell> shell, PrintWatcherServices services,
    std::chrono::milliseconds interval)
    : m_shell(shell)
    , m_services(std::move(services))
    , m_interval(interval)
{
    if (!m_services.printJob)
        m_services.printJob = [](std::int64_t port) { return Relay::printJob(port); };
}

PrintWatcher::~PrintWatcher()
{
    release();
}

void PrintWatcher::stop()
{
    m_stopped = true;
    m_phaseSubscription.reset();
    m_watching = false;
    ++m_round;
    release();
    m_printing.reset();
}

std::optional<std::string> PrintWatcher::endTitle(const PrintJob& ended)
{
    std::string title;
    if (ended.state == "finished")
        title = "Print finished";
    else if (ended.state == "error")
        title = "Print failed";
    else if (ended.state == "cancelled")
        title = "Print cancelled";
    else
        return std::nullopt;
    if (!ended.file.empty())
        title += ": " + ended.file;
    return title;
}

void PrintWatcher::phaseChanged()
{
    auto shell = m_shell.lock();
    if (!shell || m_stopped)
        return;
    bool running = std::holds_alternative<Running>(shell->phase());
    if (running == m_watching)
        return; // the phase is assigned again with the same kind of value
    m_watching = running;
    ++m_round;
    if (running) {
        spawn(watch(weak_from_this(), m_round, shell->port(), m_services.printJob));
        return;
    }
    // The page is gone, and with it what this watcher knows of the relay.
    release();
    m_printing.reset();
}

Task<void> PrintWatcher::watch(std::weak_ptr<PrintWatcher> weakWatcher, std::uint64_t round, std::int64_t port,
    std::function<Task<std::optional<PrintJob>>(std::int64_t)> printJob)
{
    for (;;) {
        std::optional<PrintJob> job = co_await printJob(port);
        auto watcher = weakWatcher.lock();
        if (!watcher || watcher->m_round != round)
            co_return;
        watcher->observe(job);
        auto interval = watcher->m_interval;
        watcher.reset();
        co_await sleepFor(interval);
        watcher = weakWatcher.lock();
        if (!watcher || watcher->m_round != round)
            co_return;
    }
}

void PrintWatcher::observe(const std::optional<PrintJob>& job)
{
    if (job && job->isRunning()) {
        m_printing = job->file;
        hold();
        return;
    }
    // Not printing, or the relay cannot tell (stopped, gone, or not answering): either way
    // nothing is known to run, so logout and suspend are allowed again.
    release();
    // A print seen under way is remembered over a failed request, so that its end is still
    // announced when the relay answers again.
    if (!job || !m_printing)
        return;
    PrintJob ended = *job;
    if (ended.file.empty())
        ended.file = *m_printing;
    m_printing.reset();
    auto title = endTitle(ended);
    if (!title)
        return; // back to idle without an end, as after a relay restart
    bool focused = m_services.windowIsFocused && m_services.windowIsFocused();
    if (!focused && m_services.notifier)
        m_services.notifier->notify(notificationId, *title);
}

void PrintWatcher::hold()
{
    if (m_inhibiting)
        return;
    m_inhibiting = true;
    if (m_services.inhibitor)
        m_services.inhibitor->inhibit(inhibitReason);
}

void PrintWatcher::release()
{
    if (!m_inhibiting)
        return;
    m_inhibiting = false;
    if (m_services.inhibitor)
        m_services.inhibitor->uninhibit();
}

} // namespace quillmar
