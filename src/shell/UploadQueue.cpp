#include "shell/UploadQueue.h"

#include "platform/ports/Alert.h"
#include "platform/async/MainContext.h"
#include "platform/system/OpenedFile.h"
#include "relay/RelayUpload.h"
#include "shell/Shell.h"

#include <algorithm>

#include <glib.h>

namespace quillmar {

namespace {

// The file's name as the user knows it, also when it is not valid UTF-8.
std::string displayName(const std::filesystem::path& file)
{
    char* name = g_filename_display_basename(file.c_str());
    std::string result = name;
    g_free(name);
    return result;
}

std::string quoted(const std::filesystem::path& file)
{
    return "\u201C" + displayName(file) + "\u201D";
}

std::string megabytes(std::uint64_t bytes)
{
    return std::to_string(bytes / (1024 * 1024)) + " MB";
}

// The file opened for sending, or why it cannot be sent.
Result<std::shared_ptr<OpenedFile>> openForUpload(const std::filesystem::path& file)
{
    auto opened = OpenedFile::open(file);
    if (opened && (*opened)->size() > RelayUpload::limit)
        return Failure { "It is larger than the relay accepts (" + megabytes(RelayUpload::limit) + ")." };
    return opened;
}

Task<void> presentAlert(std::shared_ptr<AlertPresenter> alerts, Alert alert)
{
    co_await alerts->present(std::move(alert));
}

} // namespace

std::shared_ptr<UploadQueue> UploadQueue::create(std::weak_ptr<Shell> shell)
{
    auto queue = std::shared_ptr<UploadQueue>(new UploadQueue(std::move(shell)));
    queue->subscribe();
    return queue;
}

UploadQueue::UploadQueue(std::weak_ptr<Shell> shell)
    : m_shell(std::move(shell))
{
}

void UploadQueue::subscribe()
{
    auto shell = m_shell.lock();
    if (!shell)
        return;
    std::weak_ptr<UploadQueue> weak = weak_from_this();
    m_phaseSubscription = shell->phaseChanged().subscribe([weak] {
        if (auto queue = weak.lock())
            queue->resume();
    });
    // The page reports its commands once it has loaded: from then on it can be asked. The
    // empty table of a navigation that has just committed is no such report.
    m_commandsSubscription = shell->commands().changed().subscribe([weak] {
        auto queue = weak.lock();
        auto shell = queue ? queue->m_shell.lock() : nullptr;
        if (shell && queue->m_showFilesPending && !shell->commands().state().empty())
            queue->showFilesInPage();
    });
}

void UploadQueue::add(const std::vector<std::filesystem::path>& files)
{
    std::vector<Failure> failures;
    for (const auto& given : files) {
        auto file = std::filesystem::absolute(given).lexically_normal();
        bool known = m_sending == file || std::find(m_waiting.begin(), m_waiting.end(), file) != m_waiting.end();
        if (known)
            continue;
        auto opened = openForUpload(file);
        if (!opened) {
            failures.push_back({ file, opened.error() });
            continue;
        }
        m_waiting.push_back(file);
    }
    report(std::move(failures));
    resume();
}

std::vector<std::filesystem::path> UploadQueue::waiting() const
{
    std::vector<std::filesystem::path> files;
    if (m_sending)
        files.push_back(*m_sending);
    files.insert(files.end(), m_waiting.begin(), m_waiting.end());
    return files;
}

std::optional<Alert> UploadQueue::dropWaiting()
{
    // One being sent is not waiting any more: the relay has it, or will answer for it.
    std::vector<std::filesystem::path> dropped(m_waiting.begin(), m_waiting.end());
    m_waiting.clear();
    if (dropped.empty())
        return std::nullopt;
    return droppedAlert(dropped);
}

void UploadQueue::resume()
{
    auto shell = m_shell.lock();
    if (!shell || m_draining || m_waiting.empty() || !std::holds_alternative<Running>(shell->phase()))
        return;
    m_draining = true;
    spawn(drain(weak_from_this()));
}

// Sends the waiting files one after another while the phase stays running.
Task<void> UploadQueue::drain(std::weak_ptr<UploadQueue> weakQueue)
{
    std::vector<Failure> failures;
    bool stored = false;
    bool relayGone = false;
    while (true) {
        auto queue = weakQueue.lock();
        if (!queue)
            co_return;
        auto shell = queue->m_shell.lock();
        if (!shell || queue->m_waiting.empty() || !std::holds_alternative<Running>(shell->phase()))
            break;
        auto file = queue->m_waiting.front();
        queue->m_waiting.pop_front();
        auto opened = openForUpload(file);
        if (!opened) {
            failures.push_back({ file, opened.error() });
            continue;
        }
        queue->m_sending = file;
        std::int64_t port = shell->port();
        shell.reset();
        queue.reset();

        UploadOutcome outcome = co_await RelayUpload::send(port, displayName(file),
            std::move(opened).value());

        queue = weakQueue.lock();
        if (!queue)
            co_return;
        queue->m_sending.reset();
        if (outcome.kind == UploadOutcome::Kind::RelayGone) {
            // Nothing was sent: the file waits for the relay to run again.
            queue->m_waiting.push_front(file);
            relayGone = true;
            break;
        }
        if (outcome.kind == UploadOutcome::Kind::Refused)
            failures.push_back({ file, outcome.text });
        else
            stored = true;
    }
    auto queue = weakQueue.lock();
    if (!queue)
        co_return;
    queue->m_draining = false;
    queue->report(std::move(failures));
    if (stored) {
        queue->m_showFilesPending = true;
        auto shell = queue->m_shell.lock();
        // An empty table: the page has not reported since it loaded; it is asked once it does.
        if (shell && !shell->commands().state().empty())
            queue->showFilesInPage();
    }
    // Files added while the last one was on its way. After a refused connection the files
    // wait for the next phase change (or the next file to open) instead.
    if (!relayGone)
        queue->resume();
}

void UploadQueue::showFilesInPage()
{
    auto shell = m_shell.lock();
    if (!shell || !std::holds_alternative<Running>(shell->phase()))
        return;
    m_showFilesPending = false;
    shell->run(Cmd { .id = "view.files" });
    shell->run(Cmd { .id = "file.refresh" });
}

void UploadQueue::report(std::vector<Failure> failures)
{
    auto shell = m_shell.lock();
    if (failures.empty() || !shell || !shell->services().alerts)
        return;
    spawn(presentAlert(shell->services().alerts, failureAlert(failures)));
}

Alert UploadQueue::failureAlert(const std::vector<Failure>& failures)
{
    Alert alert;
    alert.style = Alert::Style::Warning;
    if (failures.size() == 1) {
        alert.message = "Quillmar cannot upload " + quoted(failures.front().file);
        alert.informativeText = failures.front().reason;
        return alert;
    }
    alert.message = "Quillmar cannot upload " + std::to_string(failures.size()) + " files";
    for (const auto& failure : failures) {
        if (!alert.informativeText.empty())
            alert.informativeText += "\n";
        alert.informativeText += quoted(failure.file) + ": " + failure.reason;
    }
    return alert;
}

Alert UploadQueue::droppedAlert(const std::vector<std::filesystem::path>& files)
{
    Alert alert;
    alert.style = Alert::Style::Warning;
    alert.message = files.size() == 1 ? quoted(files.front()) + " was not uploaded"
                                      : std::to_string(files.size()) + " files were not uploaded";
    alert.informativeText = "Quillmar quits before the printer relay was ready to take "
        + std::string(files.size() == 1 ? "it" : "them") + ". Open "
        + (files.size() == 1 ? "it" : "them") + " again the next time Quillmar runs.";
    if (files.size() > 1) {
        alert.informativeText += "\n";
        for (const auto& file : files)
            alert.informativeText += "\n" + quoted(file);
    }
    return alert;
}

} // namespace quillmar
