#pragma once

// The application's updater: a scheduled background check at most once a day, a check the user
// asks for with its own window, and the download of a new version, which is handed to the
// desktop (opened with the default application for its type) only once its signature checks out.
//
// One check runs at a time. Asking while one runs brings its window to the front; asking while
// a background check is still waiting for the feed makes that check show its window.

#include "platform/async/Task.h"
#include "updates/UpdateCheckRecord.h"
#include "updates/UpdateFeed.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quillmar {

class HttpDownload;
class UpdateWindow;
class Workspace;
struct UpdateScreen;

struct UpdaterSettings {
    std::string feedUrl;
    std::string publicKey; // Base64 Ed25519 public key
    std::string currentVersion;
    // The file that keeps the time of the last check.
    std::filesystem::path checkRecordFile;
    // Where downloads are kept.
    std::filesystem::path downloadFolder;

    // Delay of the first look after start, and how often to look again whether a check is due.
    std::chrono::milliseconds firstLook { std::chrono::seconds(10) };
    std::chrono::milliseconds lookInterval { std::chrono::hours(1) };
    // At most one scheduled check in this time, counting only checks that read the feed.
    UpdateCheckRecord::Clock::duration checkInterval = std::chrono::hours(24);
    // A check that could not read the feed is tried again after this time, then after twice as
    // long each time (see retryDelay).
    std::chrono::milliseconds firstRetry { std::chrono::hours(1) };
    std::function<UpdateCheckRecord::Clock::time_point()> now = [] { return UpdateCheckRecord::Clock::now(); };
};

class Updater : public std::enable_shared_from_this<Updater> {
public:
    static std::shared_ptr<Updater> create(UpdaterSettings settings, std::shared_ptr<UpdateWindow> window,
        std::shared_ptr<Workspace> workspace);
    ~Updater();

    // Starts looking, now and then, whether a scheduled check is due.
    void startScheduledChecks();
    // Deletes the partial downloads an earlier run left behind (it quit or crashed while
    // downloading); those of another Quillmar still running are left alone.
    void removeUnfinishedDownloads() const;
    // The user asked: check now and show the answer, or bring the running check's window forward.
    void checkForUpdates();

    // A check (or its download) is under way.
    bool isBusy() const { return m_busy; }
    const UpdaterSettings& settings() const { return m_settings; }

private:
    Updater(UpdaterSettings settings, std::shared_ptr<UpdateWindow> window, std::shared_ptr<Workspace> workspace);

    static Task<void> check(std::shared_ptr<Updater> self, unsigned session);
    static Task<void> offer(std::shared_ptr<Updater> self, unsigned session, UpdateFeed feed);
    static Task<void> download(std::shared_ptr<Updater> self, unsigned session, UpdateFeed feed);
    static Task<void> showError(std::shared_ptr<Updater> self, unsigned session, const char* message, std::string detail);
    // Shows a screen and waits for the button the user picks. Callers pass named values only:
    // GCC 12 may destroy a temporary made inside a co_await expression twice.
    Task<std::size_t> ask(UpdateScreen screen, std::function<void()> linkActivated);

    void lookWhetherDue();
    // The outcome of asking the feed: an answer counts as the day's check; without one, the
    // schedule tries again after the back-off.
    void noteFeedAnswer(bool answered);
    void showChecking();
    void begin(bool visible);
    // Ends the current session; whatever of it is still running finds itself stale.
    void end();
    bool isCurrent(unsigned session) const { return m_busy && session == m_session; }

    UpdaterSettings m_settings;
    std::shared_ptr<UpdateWindow> m_window;
    std::shared_ptr<Workspace> m_workspace;
    UpdateCheckRecord m_record;
    unsigned m_timer = 0;
    unsigned m_retryTimer = 0; // the back-off after a check without an answer is running
    int m_checksWithoutAnswer = 0; // in a row
    bool m_busy = false;
    bool m_visible = false;
    unsigned m_session = 0;
    std::shared_ptr<HttpDownload> m_download;
};

// The file name a download is kept under: the address's last path segment, reduced to letters,
// digits and "._+-", never hidden; "quillmar-update" when nothing is left.
std::string downloadFileName(const std::string& url);

// The name a download has while it arrives and until its signature is checked: hidden, in the
// same folder (so that the rename to the final name is atomic), and marked with the id of the
// process that writes it: ".NAME.PID.part".
std::string partialDownloadName(const std::string& fileName, long processId);

// How long the schedule waits before it tries again after `checksWithoutAnswer` (1 or more)
// checks in a row that could not read the feed: `first`, doubling each time, never more than
// `longest`.
std::chrono::milliseconds retryDelay(std::chrono::milliseconds first, int checksWithoutAnswer, std::chrono::milliseconds longest);

} // namespace quillmar
