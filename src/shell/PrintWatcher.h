#pragma once

// Makes the desktop aware of a print on the relay the window shows (the own relay or an
// attached one): while the relay reports a print under way, logout and suspend are held off;
// when a print ends while the window is not focused, a notification says how it ended.
//
// The print is learnt by asking the relay's status at a modest interval, only while the phase
// is running; every request is asynchronous, so the main thread never waits on the relay.

#include "platform/async/ChangeNotifier.h"
#include "platform/async/Task.h"
#include "relay/PrintJob.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillmar {

class DesktopNotifier;
class SessionInhibitor;
class Shell;

struct PrintWatcherServices {
    std::shared_ptr<SessionInhibitor> inhibitor;
    std::shared_ptr<DesktopNotifier> notifier;
    // Whether the window has the focus; a print that ends while it has is not announced.
    std::function<bool()> windowIsFocused;
    // The job the relay on this port reports, or nothing when it cannot tell. Relay::printJob
    // when left empty.
    std::function<Task<std::optional<PrintJob>>(std::int64_t port)> printJob;
};

class PrintWatcher : public std::enable_shared_from_this<PrintWatcher> {
public:
    static constexpr const char* inhibitReason = "A print is running";
    // One notification at a time: the end of a later print replaces that of an earlier one.
    static constexpr const char* notificationId = "print-ended";
    static constexpr std::chrono::milliseconds defaultInterval { 2000 };

    // Starts watching the Shell's phase at once.
    static std::shared_ptr<PrintWatcher> create(std::shared_ptr<Shell> shell, PrintWatcherServices services,
        std::chrono::milliseconds interval = defaultInterval);
    ~PrintWatcher();

    bool isInhibiting() const { return m_inhibiting; }

    // Lets go of the inhibitor and watches no more; for the end of the application.
    void stop();

    // The notification title for a job that ended in this state, or nothing for a state that
    // is not an end ("Print finished: NAME", "Print failed: NAME", "Print cancelled: NAME").
    static std::optional<std::string> endTitle(const PrintJob& ended);

private:
    PrintWatcher(std::shared_ptr<Shell> shell, PrintWatcherServices services, std::chrono::milliseconds interval);

    void phaseChanged();
    void observe(const std::optional<PrintJob>& job);
    void hold();
    void release();
    static Task<void> watch(std::weak_ptr<PrintWatcher> weakWatcher, std::uint64_t round, std::int64_t port,
        std::function<Task<std::optional<PrintJob>>(std::int64_t)> printJob);

    std::weak_ptr<Shell> m_shell;
    PrintWatcherServices m_services;
    std::chrono::milliseconds m_interval;
    ChangeNotifier::Subscription m_phaseSubscription;
    // Each watch loop belongs to one round; a loop whose round has passed ends at its next step.
    std::uint64_t m_round = 0;
    bool m_watching = false;
    bool m_stopped = false;
    bool m_inhibiting = false;
    // The print last seen under way (its file name), until its end has been seen.
    std::optional<std::string> m_printing;
};

} // namespace quillmar
