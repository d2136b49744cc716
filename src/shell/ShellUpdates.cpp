/*
 * Creates the updater on demand and answers a requested check, either through the updater or with
 * an alert that updates are off. A request goes through setUpUpdates first, whose early returns
 * leave m_updater empty, and that emptiness is what checkForUpdates tests.
 */
#include "shell/Shell.h"

#include "platform/ports/Alert.h"
#include "platform/async/MainContext.h"
#include "platform/system/Resources.h"
#include "updates/Updater.h"

#include <glib.h>

namespace quillmar {

namespace {

// Holds the presenter and the flag by shared pointer, so both outlast the Shell if it goes while
// the alert is up.
Task<void> showUpdatesOff(std::shared_ptr<AlertPresenter> alerts, std::shared_ptr<bool> showing)
{
    Alert alert;
    alert.message = "Updates are off in this copy of Quillmar.";
    alert.informativeText = "This copy was built without an update feed. Install new versions from the download page.";
    co_await alerts->present(std::move(alert));
    *showing = false;
}

std::filesystem::path orDefault(const std::filesystem::path& folder, const char* base, const char* below)
{
    return folder.empty() ? std::filesystem::path(base) / below : folder;
}

} // namespace

void Shell::setUpUpdates()
{
    if (m_updater || m_config.updatesOff || !m_services.updateWindow)
        return;
    auto info = readBuildInfo(m_services.resourcesFolder ? m_services.resourcesFolder() : std::nullopt);
    if (!info.updateFeed)
        return;
    if (!info.updatePublicKey || info.updatePublicKey->empty())
        return;

    UpdaterSettings settings;
    settings.feedUrl = *info.updateFeed;
    settings.publicKey = *info.updatePublicKey;
    settings.currentVersion = info.version;
    // With no folder given this ends in quillmar/last-update-check under the user's state folder;
    // a given folder is used as is, without the quillmar level.
    settings.checkRecordFile
        = orDefault(m_services.updateStateFolder, g_get_user_state_dir(), "quillmar") / "last-update-check";
    settings.downloadFolder = orDefault(m_services.updateDownloadFolder, g_get_user_cache_dir(), "quillmar/updates");
    m_updater = Updater::create(std::move(settings), m_services.updateWindow, m_services.workspace);
    m_updater->removeUnfinishedDownloads();
    m_updater->startScheduledChecks();
}

void Shell::checkForUpdates()
{
    // Returns at once when an updater exists, and otherwise tries again on each request.
    setUpUpdates();
    if (m_updater) {
        m_updater->checkForUpdates();
        return;
    }
    // However often the page asks, one alert at a time.
    if (m_services.alerts && !*m_updatesOffShowing) {
        *m_updatesOffShowing = true;
        spawn(showUpdatesOff(m_services.alerts, m_updatesOffShowing));
    }
}

} // namespace quillmar
