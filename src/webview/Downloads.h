#pragma once

// The downloads of one web view, from the save panel to the file in its place. The engine
// writes into a hidden temporary file next to the chosen destination; only a finished download
// is put in place, replacing an existing file in one step. Anything that fails removes the
// temporary file, leaves an existing destination as it was, and is told in an alert.

#include "platform/ports/Alert.h"
#include "platform/ports/SavePanel.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace quillmar {

// The identity of the engine's download object; its contents play no part.
using DownloadKey = const void*;

struct DownloadEntry {
    std::filesystem::path temporary;
    std::filesystem::path destination;
};

class Downloads {
public:
    // Failures are told through `alerts`; without one they pass silently.
    explicit Downloads(std::shared_ptr<AlertPresenter> alerts);

    // What the save panel shows for a download the server suggests this name for.
    static SavePanelOptions savePanelOptions(std::string_view suggestedName);

    // The user chose `destination`: the download is recorded, and the engine is to write into
    // the returned temporary file.
    std::filesystem::path destinationChosen(DownloadKey download, const std::filesystem::path& destination);

    // The engine has written the whole file: it goes in place.
    void didFinish(DownloadKey download);
    // The engine gave up with this error. Its later finish report finds nothing to put in place.
    void didFail(DownloadKey download, const std::string& errorDescription);

    // Downloads in flight whose destination is chosen.
    const std::map<DownloadKey, DownloadEntry>& entries() const { return m_entries; }

    // The alert for a file that could not be saved, as it reads while the destination looks
    // as it does now.
    static Alert saveFailure(const std::string& errorDescription, const std::filesystem::path& destination);

private:
    void showSaveFailure(const std::string& errorDescription, const std::filesystem::path& destination);

    std::shared_ptr<AlertPresenter> m_alerts;
    std::map<DownloadKey, DownloadEntry> m_entries;
};

} // namespace quillmar
