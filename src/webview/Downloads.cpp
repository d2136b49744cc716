/*
 * Keeps a record for each download from the moment its destination is chosen until the engine
 * reports an end. Finishing and failing both take the record out first, so whichever report comes
 * first settles the download and a later one for the same key does nothing. Both failure paths
 * delete the temporary file and then raise the same alert.
 */
#include "webview/Downloads.h"

#include "platform/system/FilePlacement.h"
#include "platform/async/MainContext.h"
#include "webview/DownloadNames.h"

#include <optional>
#include <utility>

namespace quillmar {

namespace {

// The parameters are taken by value so that the coroutine holds the presenter and the alert
// itself; its caller does not wait for the answer.
Task<void> present(std::shared_ptr<AlertPresenter> alerts, Alert alert)
{
    // Nothing follows from the answer.
    co_await alerts->present(std::move(alert));
}

} // namespace

Downloads::Downloads(std::shared_ptr<AlertPresenter> alerts)
    : m_alerts(std::move(alerts))
{
}

SavePanelOptions Downloads::savePanelOptions(std::string_view suggestedName)
{
    return SavePanelOptions { DownloadNames::presetName(suggestedName), true };
}

std::filesystem::path Downloads::destinationChosen(DownloadKey download, const std::filesystem::path& destination)
{
    DownloadEntry entry { DownloadNames::temporaryFile(destination, DownloadNames::newUuid()), destination };
    // Copied before the entry is moved into the map, which would leave its paths unspecified.
    auto temporary = entry.temporary;
    m_entries[download] = std::move(entry);
    return temporary;
}

void Downloads::didFinish(DownloadKey download)
{
    auto found = m_entries.find(download);
    if (found == m_entries.end())
        return;
    DownloadEntry entry = std::move(found->second);
    m_entries.erase(found);

    // Existence is checked now, not when the destination was chosen, because a file may have
    // appeared or gone while the download ran.
    Result<void> placed = itemExists(entry.destination)
        ? replaceItem(entry.destination, entry.temporary)
        : moveItem(entry.temporary, entry.destination);
    if (placed)
        return;
    removeFileQuietly(entry.temporary);
    showSaveFailure(placed.error(), entry.destination);
}

void Downloads::didFail(DownloadKey download, const std::string& errorDescription)
{
    auto found = m_entries.find(download);
    if (found == m_entries.end())
        return; // the panel was cancelled, or nothing was chosen yet: nothing to tell
    DownloadEntry entry = std::move(found->second);
    m_entries.erase(found);

    removeFileQuietly(entry.temporary);
    showSaveFailure(errorDescription, entry.destination);
}

Alert Downloads::saveFailure(const std::string& errorDescription, const std::filesystem::path& destination)
{
    Alert alert;
    alert.style = Alert::Style::Warning;
    alert.message = "\u201C" + destination.filename().string() + "\u201D could not be saved";
    alert.informativeText = errorDescription + "\n\n" + destination.string();
    // Looks at the disk at the time of the call, so the sentence appears only if something is at
    // the destination then.
    if (itemExists(destination))
        alert.informativeText += "\n\nThe file already there was left unchanged.";
    alert.attachedToWindow = true;
    return alert;
}

void Downloads::showSaveFailure(const std::string& errorDescription, const std::filesystem::path& destination)
{
    if (m_alerts)
        spawn(present(m_alerts, saveFailure(errorDescription, destination)));
}

} // namespace quillmar
