/*
 * Runs update checks as coroutines on behalf of a timer or the user. A check fetches and parses
 * the feed, then passes through offer and download to the signature test, the rename and the
 * opening of the file; failures go to showError. Each check gets a session number from begin(),
 * and after a wait the steps ask isCurrent() before they touch the window or the state, because
 * end() may have run meanwhile. m_visible tells whether the check has a window; a background check
 * stays silent until ask() or checkForUpdates() gives it one.
 */
#include "updates/Updater.h"

#include "platform/async/Completion.h"
#include "platform/net/HttpDownload.h"
#include "platform/net/HttpRequest.h"
#include "platform/async/MainContext.h"
#include "platform/ports/UpdateWindow.h"
#include "platform/ports/Workspace.h"
#include "updates/UpdateSignature.h"
#include "updates/Version.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace quillmar {

namespace {

constexpr auto feedTimeout = std::chrono::seconds(30);

constexpr const char* checkFailed = "The update check failed";
constexpr const char* downloadFailed = "The update could not be downloaded";
constexpr const char* verificationFailed = "The update could not be verified";

// GLib counts in powers of 1000 here, so 7340032 bytes read as about 7.3 MB. The text it returns
// must be freed by the caller.
std::string sizeText(std::uint64_t bytes)
{
    gchar* text = g_format_size(bytes);
    std::string result = text;
    g_free(text);
    return result;
}

UpdateScreen checkingScreen()
{
    UpdateScreen screen;
    screen.message = "Checking for updates…";
    screen.progress = UpdateScreen::Progress::Indeterminate;
    screen.buttons = { "Cancel" };
    return screen;
}

// An empty result means the body may be parsed. Transport failures come first, since the status
// means nothing without an answer; a status other than 200 fails, even another 2xx.
std::string feedFailure(const HttpResponse& response)
{
    if (response.failure != HttpResponse::Failure::None)
        return "The update server could not be reached: " + response.errorMessage;
    if (response.status != 200)
        return "The update server answered with HTTP status " + std::to_string(response.status) + ".";
    if (response.bodyTooLarge)
        return "The update feed is too large.";
    return {};
}

} // namespace

std::string downloadFileName(const std::string& url)
{
    std::string name;
    // The path stays encoded until its last segment is cut out, so an escaped slash does not split
    // it. "/files/my%20app%2F2.deb" gives the segment "my%20app%2F2.deb", which decodes to "my
    // app/2.deb" and ends as "my_app_2.deb". A segment with a broken escape is kept undecoded and
    // its "%" becomes "_".
    if (GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr)) {
        std::string path = g_uri_get_path(uri);
        g_uri_unref(uri);
        std::string segment = path.substr(path.find_last_of('/') + 1);
        if (char* unescaped = g_uri_unescape_string(segment.c_str(), nullptr)) {
            segment = unescaped;
            g_free(unescaped);
        }
        for (char c : segment) {
            bool plain = g_ascii_isalnum(c) || c == '.' || c == '_' || c == '+' || c == '-';
            name += plain ? c : '_';
        }
    }
    // Leading dots go last, after decoding, so "%2E%2Ename" ends as "name" too.
    while (!name.empty() && name.front() == '.')
        name.erase(0, 1);
    return name.empty() ? "quillmar-update" : name;
}

std::string partialDownloadName(const std::string& fileName, long processId)
{
    return "." + fileName + "." + std::to_string(processId) + ".part";
}

// With a first delay of 1 hour and a longest of 24, checks 1 to 6 without an answer give 1, 2, 4,
// 8, 16 and 24 hours: the sixth reaches 32 and is cut. The loop stops once the longest is reached,
// so a long row of failures cannot overflow the delay.
std::chrono::milliseconds retryDelay(std::chrono::milliseconds first, int checksWithoutAnswer, std::chrono::milliseconds longest)
{
    auto delay = first;
    for (int doubling = 1; doubling < checksWithoutAnswer && delay < longest; ++doubling)
        delay *= 2;
    return std::min(delay, longest);
}

namespace {

// The id of the process that wrote a partial download, from its name; nothing for any other name.
std::optional<long> partialDownloadWriter(const std::string& name)
{
    constexpr std::string_view suffix = ".part";
    if (name.size() <= suffix.size() + 2 || name.front() != '.' || !name.ends_with(suffix))
        return std::nullopt;
    // For ".quillmar.deb.4321.part" the rest is ".quillmar.deb.4321" and its last dot starts the
    // digits "4321". A dot at position 0, as in ".4321.part", means there is no file name before
    // the id.
    std::string_view rest(name.data(), name.size() - suffix.size());
    std::size_t dot = rest.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size())
        return std::nullopt;
    std::string_view digits = rest.substr(dot + 1);
    // Nine digits fit a long of 32 bits, so the conversion below cannot throw.
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stol(std::string(digits));
}

bool processRuns(long processId)
{
    // Signal 0 delivers nothing and only tests for the process; EPERM means it exists but belongs
    // to another user. Ids of 0 and below would address process groups.
    return processId > 0 && (::kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM);
}

} // namespace

std::shared_ptr<Updater> Updater::create(UpdaterSettings settings, std::shared_ptr<UpdateWindow> window,
    std::shared_ptr<Workspace> workspace)
{
    // The constructor is private, so std::make_shared cannot be used.
    return std::shared_ptr<Updater>(new Updater(std::move(settings), std::move(window), std::move(workspace)));
}

// The record reads its path from m_settings, because the parameter has been moved from by then;
// m_settings must stay declared before m_record.
Updater::Updater(UpdaterSettings settings, std::shared_ptr<UpdateWindow> window, std::shared_ptr<Workspace> workspace)
    : m_settings(std::move(settings))
    , m_window(std::move(window))
    , m_workspace(std::move(workspace))
    , m_record(m_settings.checkRecordFile)
{
}

Updater::~Updater()
{
    if (m_timer)
        g_source_remove(m_timer);
    if (m_retryTimer)
        g_source_remove(m_retryTimer);
}

void Updater::removeUnfinishedDownloads() const
{
    std::error_code error;
    // With the error code, a folder that does not exist yet gives an empty loop instead of an
    // exception. Call this before a download starts, since files with this process's own id are
    // deleted too.
    for (const auto& entry : std::filesystem::directory_iterator(m_settings.downloadFolder, error)) {
        auto writer = partialDownloadWriter(entry.path().filename().string());
        // This process has no download under way yet; another one that runs may have.
        if (!writer || (*writer != static_cast<long>(::getpid()) && processRuns(*writer)))
            continue;
        std::error_code ignored;
        if (entry.is_regular_file(ignored))
            std::filesystem::remove(entry.path(), ignored);
    }
}

namespace {

using WeakUpdater = std::weak_ptr<Updater>;

// GLib calls this when a timer goes away, whether it was removed or its callback ended it. Each
// timer therefore owns a weak pointer of its own.
void forgetUpdater(gpointer data) { delete static_cast<WeakUpdater*>(data); }

} // namespace

void Updater::startScheduledChecks()
{
    // A nonzero m_timer also tells noteFeedAnswer that there is a schedule to retry for.
    if (m_timer)
        return;
    // The timers hold the updater weakly: they never keep it alive.
    m_timer = g_timeout_add_full(G_PRIORITY_LOW, static_cast<guint>(m_settings.firstLook.count()),
        +[](gpointer data) -> gboolean {
            auto self = static_cast<WeakUpdater*>(data)->lock();
            if (!self)
                return G_SOURCE_REMOVE;
            // From now on at the regular interval.
            self->m_timer = g_timeout_add_full(G_PRIORITY_LOW, static_cast<guint>(self->m_settings.lookInterval.count()),
                +[](gpointer data) -> gboolean {
                    if (auto self = static_cast<WeakUpdater*>(data)->lock())
                        self->lookWhetherDue();
                    return G_SOURCE_CONTINUE;
                },
                new WeakUpdater(self), forgetUpdater);
            // The first look happens now, not one interval later. The one-shot timer ends by its
            // return value, while m_timer already holds the id of the repeating one.
            self->lookWhetherDue();
            return G_SOURCE_REMOVE;
        },
        new WeakUpdater(weak_from_this()), forgetUpdater);
}

void Updater::lookWhetherDue()
{
    // During a back-off the hourly looks wait for it to end.
    if (m_busy || m_retryTimer || !m_record.isDue(m_settings.now(), m_settings.checkInterval))
        return;
    begin(false);
    spawn(check(shared_from_this(), m_session));
}

void Updater::noteFeedAnswer(bool answered)
{
    // A check the user asked for can finish during a back-off; its outcome replaces the pending
    // retry.
    if (m_retryTimer)
        g_source_remove(std::exchange(m_retryTimer, 0));
    if (answered) {
        m_checksWithoutAnswer = 0;
        m_record.remember(m_settings.now());
        return;
    }
    ++m_checksWithoutAnswer;
    // Only the schedule tries again; an updater that only checks on request has none.
    if (!m_timer)
        return;
    auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(m_settings.checkInterval);
    auto delay = retryDelay(m_settings.firstRetry, m_checksWithoutAnswer, longest);
    m_retryTimer = g_timeout_add_full(G_PRIORITY_LOW, static_cast<guint>(delay.count()),
        +[](gpointer data) -> gboolean {
            if (auto self = static_cast<WeakUpdater*>(data)->lock()) {
                // Cleared first, because lookWhetherDue does nothing while a retry is pending, and
                // so that the finished timer is not removed a second time.
                self->m_retryTimer = 0;
                self->lookWhetherDue();
            }
            return G_SOURCE_REMOVE;
        },
        new WeakUpdater(weak_from_this()), forgetUpdater);
}

void Updater::checkForUpdates()
{
    if (m_busy && m_visible) {
        m_window->bringToFront();
        return;
    }
    if (m_busy) {
        // A background check is waiting for the feed: let it answer in a window.
        m_visible = true;
        showChecking();
        return;
    }
    // The session must begin before the screen is shown, since the Cancel button captures its
    // number.
    begin(true);
    showChecking();
    spawn(check(shared_from_this(), m_session));
}

void Updater::showChecking()
{
    std::weak_ptr<Updater> weak = weak_from_this();
    // A late click on an old Cancel button finds another session number, or no check at all, and
    // does nothing.
    m_window->show(checkingScreen(), [weak, session = m_session](std::size_t) {
        if (auto self = weak.lock(); self && self->isCurrent(session))
            self->end();
    }, {});
}

void Updater::begin(bool visible)
{
    // A new number makes coroutines of earlier sessions stale even though m_busy is true again.
    ++m_session;
    m_busy = true;
    m_visible = visible;
}

// The state is cleared before the download is cancelled and the window closed, so code that either
// of them sets off already finds the session over. Taking m_download out first keeps a nested call
// from cancelling it twice.
void Updater::end()
{
    bool visible = m_visible;
    m_busy = false;
    m_visible = false;
    if (m_download)
        std::exchange(m_download, nullptr)->cancel();
    if (visible)
        m_window->close();
}

// Turns a background check into a visible one, so later errors are shown and end() closes the
// window. The caller must test isCurrent() again once the answer arrives.
Task<std::size_t> Updater::ask(UpdateScreen screen, std::function<void()> linkActivated)
{
    Completion<std::size_t> answer;
    m_visible = true;
    m_window->show(std::move(screen), [answer](std::size_t button) { answer.complete(button); }, std::move(linkActivated));
    co_return co_await answer;
}

Task<void> Updater::check(std::shared_ptr<Updater> self, unsigned session)
{
    const auto& settings = self->m_settings;
    // This failure never reaches noteFeedAnswer, so neither the recorded time nor the back-off
    // changes.
    if (!isAllowedUpdateAddress(settings.feedUrl)) {
        std::string detail = "The update feed address is not a secure (https) address: " + settings.feedUrl;
        co_await showError(self, session, checkFailed, std::move(detail));
        co_return;
    }
    HttpRequest request;
    request.url = settings.feedUrl;
    request.timeout = feedTimeout;
    request.maxBodyBytes = UpdateFeed::maxBytes;
    request.useSystemProxy = true;
    HttpResponse response = co_await httpGet(std::move(request));
    std::string failure = feedFailure(response);
    auto parsed = failure.empty() ? UpdateFeed::parse(response.body) : std::variant<UpdateFeed, std::string>(failure);
    // Only a feed that could be read counts as the day's check (also when the user cancelled
    // meanwhile); no network, a server error or a broken feed is tried again later.
    self->noteFeedAnswer(std::holds_alternative<UpdateFeed>(parsed));
    if (!self->isCurrent(session))
        co_return; // cancelled meanwhile

    if (auto* error = std::get_if<std::string>(&parsed)) {
        std::string detail = std::move(*error);
        co_await showError(self, session, checkFailed, std::move(detail));
        co_return;
    }
    UpdateFeed feed = std::get<UpdateFeed>(std::move(parsed));
    auto current = Version::parse(settings.currentVersion);
    // UpdateFeed::parse has already accepted the feed's version, but the current one may not
    // parse, and then the feed's release is offered whatever its number. Having 1.4.0 with 1.4.0
    // in the feed counts as up to date, and a background check then ends without a word.
    if (current && *Version::parse(feed.version) <= *current) {
        if (self->m_visible) {
            UpdateScreen screen;
            screen.message = "You're up to date";
            screen.informativeText = "Quillmar " + settings.currentVersion + " is the newest version available.";
            screen.buttons = { "OK" };
            std::function<void()> noLink;
            co_await self->ask(std::move(screen), std::move(noLink));
        }
        if (self->isCurrent(session))
            self->end();
        co_return;
    }
    co_await offer(self, session, std::move(feed));
}

Task<void> Updater::offer(std::shared_ptr<Updater> self, unsigned session, UpdateFeed feed)
{
    UpdateScreen screen;
    screen.message = "A new version of Quillmar is available";
    screen.informativeText = "Quillmar " + feed.version + " is out; you have " + self->m_settings.currentVersion
        + ". Would you like to download it now? (" + sizeText(feed.size) + ")";
    screen.linkLabel = "Release Notes";
    // The answer is an index into this list: 1 is "Download", and anything else ends the session.
    screen.buttons = { "Later", "Download" };
    screen.cancelButton = 0;
    std::weak_ptr<Updater> weak = self;
    std::function<void()> openNotes = [weak, notes = feed.releaseNotes] {
        if (auto self = weak.lock(); self && self->m_workspace)
            self->m_workspace->openUri(notes);
    };
    std::size_t answer = co_await self->ask(std::move(screen), std::move(openNotes));
    if (!self->isCurrent(session))
        co_return;
    if (answer != 1) {
        self->end();
        co_return;
    }
    co_await download(self, session, std::move(feed));
}

Task<void> Updater::download(std::shared_ptr<Updater> self, unsigned session, UpdateFeed feed)
{
    std::error_code error;
    std::filesystem::create_directories(self->m_settings.downloadFolder, error);
    // The download arrives under a name of its own and takes its final name only once its
    // signature checks out: a quit or a crash meanwhile leaves nothing under the final name.
    std::string fileName = downloadFileName(feed.download);
    auto file = self->m_settings.downloadFolder / fileName;
    auto partial = self->m_settings.downloadFolder / partialDownloadName(fileName, ::getpid());

    UpdateScreen screen;
    screen.message = "Downloading Quillmar " + feed.version + "…";
    screen.progress = UpdateScreen::Progress::Determinate;
    screen.buttons = { "Cancel" };
    std::weak_ptr<Updater> weak = self;
    self->m_window->show(std::move(screen), [weak, session](std::size_t) {
        if (auto self = weak.lock(); self && self->isCurrent(session))
            self->end(); // cancels the download
    }, {});
    self->m_window->setProgress(0, "0 bytes of " + sizeText(feed.size));

    DownloadRequest request;
    request.url = feed.download;
    request.destination = partial;
    request.expectedBytes = feed.size;
    // A redirect could lead away from the address the feed parser accepted, so each target offered
    // here passes the same test.
    request.allowRedirect = [](const std::string& url) { return isAllowedUpdateAddress(url); };
    auto transfer = HttpDownload::start(std::move(request), [weak, session](std::uint64_t received, std::uint64_t total) {
        auto self = weak.lock();
        if (!self || !self->isCurrent(session))
            return;
        self->m_window->setProgress(static_cast<double>(received) / static_cast<double>(total),
            sizeText(received) + " of " + sizeText(total));
    });
    // Kept so that end() can cancel the transfer while this coroutine waits for it.
    self->m_download = transfer;
    DownloadResult result = co_await transfer->result();

    // A stale session leaves m_download alone: end() has emptied it, and a newer session may have
    // stored its own.
    if (!self->isCurrent(session)) {
        std::filesystem::remove(partial, error); // cancelled
        co_return;
    }
    self->m_download.reset();
    if (result.failure != DownloadResult::Failure::None) {
        std::filesystem::remove(partial, error);
        std::string detail = result.errorMessage;
        co_await showError(self, session, downloadFailed, std::move(detail));
        co_return;
    }
    // Only a download signed with the build's key is ever opened.
    SignatureCheck check = verifyFileSignature(partial, self->m_settings.publicKey, feed.signature);
    // Any result but Valid deletes the file while it still has its hidden name.
    if (check != SignatureCheck::Valid) {
        std::filesystem::remove(partial, error);
        std::string detail = check == SignatureCheck::BadPublicKey
            ? "This copy of Quillmar has no valid key to check updates with."
            : "The download is not signed by the publisher of Quillmar.";
        detail += " It was deleted and not opened.";
        co_await showError(self, session, verificationFailed, std::move(detail));
        co_return;
    }
    // Replaces an earlier download of the same name in one step.
    std::filesystem::rename(partial, file, error);
    if (error) {
        // The text is built first because the removal below overwrites the error.
        std::string detail = "It could not be moved to " + file.string() + ": " + error.message() + ".";
        std::filesystem::remove(partial, error);
        co_await showError(self, session, downloadFailed, std::move(detail));
        co_return;
    }
    // The session is over before the desktop gets the file, so the progress window is gone and a
    // new check may start.
    self->end();
    if (self->m_workspace)
        self->m_workspace->openFile(file);
}

Task<void> Updater::showError(std::shared_ptr<Updater> self, unsigned session, const char* message, std::string detail)
{
    // Also ends the session, after the user has dismissed the screen or at once in the background;
    // without that m_busy would stay set and block later checks.
    if (!self->isCurrent(session))
        co_return;
    if (self->m_visible) {
        UpdateScreen screen;
        screen.message = message;
        screen.informativeText = std::move(detail);
        screen.buttons = { "OK" };
        std::function<void()> noLink;
        co_await self->ask(std::move(screen), std::move(noLink));
    }
    // A background check that fails says nothing: the next one will tell.
    if (self->isCurrent(session))
        self->end();
}

} // namespace quillmar
