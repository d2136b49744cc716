#include "shell/Shell.h"

#include "platform/Alert.h"
#include "platform/MainContext.h"

namespace quillmar {

namespace {

Task<void> showUpdatesOff(std::shared_ptr<AlertPresenter> alerts, std::shared_ptr<bool> showing)
{
    Alert alert;
    alert.message = "Updates are off in this copy of Quillmar.";
    alert.informativeText = "This copy was built without an update feed. Install new versions from the download page.";
    alert.attachedToWindow = false;
    co_await alerts->present(std::move(alert));
    *showing = false;
}

} // namespace

void Shell::setUpUpdates()
{
    // This build has no updater: every update check explains that updates are off.
}

void Shell::checkForUpdates()
{
    // However often the page asks, one alert at a time.
    if (m_services.alerts && !*m_updatesOffShowing) {
        *m_updatesOffShowing = true;
        spawn(showUpdatesOff(m_services.alerts, m_updatesOffShowing));
    }
}

} // namespace quillmar
