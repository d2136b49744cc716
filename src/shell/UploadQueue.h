#pragma once

// G-code files given to the application to open (on its command line, by the desktop, or by
// a second launch): each is uploaded into the relay's file store once the phase is running,
// one after another, and the page is then asked to show its Files panel. Files wait while
// the relay is not running. A file that cannot be sent is named in an alert; no file is
// sent twice for one request to open it.

#include "platform/ports/Alert.h"
#include "platform/async/ChangeNotifier.h"
#include "platform/async/Task.h"

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmar {

class Shell;

class UploadQueue : public std::enable_shared_from_this<UploadQueue> {
public:
    static std::shared_ptr<UploadQueue> create(std::weak_ptr<Shell> shell);

    // Checks each file now (an alert names those that cannot be sent) and queues the rest;
    // a file already waiting or being sent is not queued again.
    void add(const std::vector<std::filesystem::path>& files);

    // The files that have not been sent yet, in order (the one being sent first).
    std::vector<std::filesystem::path> waiting() const;
    // Whether files are being sent right now.
    bool busy() const { return m_draining; }
    // Gives up every waiting file: the application is quitting. Returns the alert that tells
    // the user so, or nothing when no file was waiting.
    std::optional<Alert> dropWaiting();

    // The texts of the alert for files that could not be sent, each with its reason.
    struct Failure {
        std::filesystem::path file;
        std::string reason;
    };
    static Alert failureAlert(const std::vector<Failure>& failures);
    static Alert droppedAlert(const std::vector<std::filesystem::path>& files);

private:
    explicit UploadQueue(std::weak_ptr<Shell> shell);
    void subscribe();
    void resume();
    void showFilesInPage();
    void report(std::vector<Failure> failures);
    static Task<void> drain(std::weak_ptr<UploadQueue> weakQueue);

    std::weak_ptr<Shell> m_shell;
    std::deque<std::filesystem::path> m_waiting;
    std::optional<std::filesystem::path> m_sending;
    bool m_draining = false;
    // Set after an upload until the page is ready to be asked to show its files.
    bool m_showFilesPending = false;
    ChangeNotifier::Subscription m_phaseSubscription;
    ChangeNotifier::Subscription m_commandsSubscription;
};

} // namespace quillmar
