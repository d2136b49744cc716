/*
 * Queues the page's dialogs and file inputs and answers each through a reply that works once. A
 * request becomes a pair of callables, one to show it and one to cancel it, which share that
 * reply. The queue shows the front entry; when its task ends, it cancels what is still unanswered
 * and moves on. The queue is shared between the ScriptDialogs object and the running coroutine, so
 * it outlives the object while a dialog is closing. The translation of requests, answers and
 * chosen paths is done by static functions that keep no state.
 */
#include "webview/ScriptDialogs.h"

#include "platform/async/MainContext.h"
#include "platform/ports/OpenPanel.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace quillmar {

namespace {

constexpr const char* okButton = "OK";
constexpr const char* cancelButtonTitle = "Cancel";
// Positions in the button lists that alertFor builds. answerFor compares the user's button with
// okIndex, so the order there and these numbers must change together.
constexpr std::size_t okIndex = 0;
constexpr std::size_t cancelIndex = 1;

// A reply that is given once. Later replies are ignored; one that is never given (its last
// holder gone) is given the fallback, so no request is ever left without an answer.
template <typename T>
class OnceReply {
    struct State {
        std::function<void(T)> reply;
        T fallback;
        ~State()
        {
            if (auto pending = std::exchange(reply, {}))
                pending(std::move(fallback));
        }
    };

public:
    OnceReply(std::function<void(T)> reply, T fallback)
        : m_state(std::make_shared<State>())
    {
        m_state->reply = std::move(reply);
        m_state->fallback = std::move(fallback);
    }

    void operator()(T value) const
    {
        // The function is taken out of the shared state before it is called, so a second call,
        // even one made from within the reply, finds nothing to run.
        if (auto pending = std::exchange(m_state->reply, {}))
            pending(std::move(value));
    }
    void cancel() const { (*this)(m_state->fallback); }

private:
    std::shared_ptr<State> m_state;
};

template <typename T>
Task<void> answerAtOnce(OnceReply<T> reply)
{
    reply.cancel();
    co_return;
}

// The parameters are taken by value because a coroutine keeps them in its own frame across the
// co_await, whatever becomes of the queue entry that started it.
Task<void> showAlert(std::shared_ptr<AlertPresenter> alerts, ScriptDialogRequest request, bool inWindow,
    OnceReply<ScriptDialogAnswer> reply, Dismissal dismissal)
{
    Alert alert = ScriptDialogs::alertFor(request);
    alert.attachedToWindow = inWindow;
    alert.dismissal = std::move(dismissal);
    AlertAnswer answer = co_await alerts->present(std::move(alert));
    // Does nothing if the request was cancelled while the alert was up, since the cancel has used
    // up the reply.
    reply(ScriptDialogs::answerFor(request.kind, answer));
}

Task<void> showOpenPanel(std::shared_ptr<OpenPanel> panel, FileInputRequest request, bool inWindow,
    OnceReply<FileInputAnswer> reply, Dismissal dismissal)
{
    OpenPanelOptions options;
    options.allowsMultipleSelection = request.allowsMultipleSelection;
    options.choosesDirectories = request.allowsDirectories;
    options.attachedToWindow = inWindow;
    options.dismissal = std::move(dismissal);
    auto chosen = co_await panel->present(std::move(options));
    // An empty selection counts as no selection, so the page never gets an empty list from here.
    if (chosen && !chosen->empty())
        reply(ScriptDialogs::resolveLinks(*chosen));
    else
        reply(std::nullopt);
}

} // namespace

// The functions are static and take the shared pointer, so that runCurrent can hold a share of its
// own.
struct ScriptDialogs::Queue {
    struct Pending {
        std::function<Task<void>(Dismissal)> show; // shows the dialog and replies
        std::function<void()> cancel; // replies as a cancel would, unless replied already
    };

    std::deque<Pending> waiting;
    // Set from the moment a dialog is started until its task has ended; while it is set, nothing
    // else is shown.
    std::optional<Pending> current;
    Dismissal currentDismissal;
    bool closed = false;

    static void add(const std::shared_ptr<Queue>& queue, Pending pending)
    {
        queue->waiting.push_back(std::move(pending));
        showNext(queue);
    }

    static void showNext(const std::shared_ptr<Queue>& queue)
    {
        // These tests let add and runCurrent call this at any time: it starts a dialog only when
        // none is up and one is waiting.
        if (queue->closed || queue->current || queue->waiting.empty())
            return;
        queue->current = std::move(queue->waiting.front());
        queue->waiting.pop_front();
        // Each dialog gets a fresh dismissal; the one kept here is what the destructor uses to
        // close it.
        queue->currentDismissal = Dismissal {};
        // Started on the next turn of the main context: no reply from inside the request.
        spawn(runCurrent(queue, queue->current->show(queue->currentDismissal)));
    }

    static Task<void> runCurrent(std::shared_ptr<Queue> queue, Task<void> shown)
    {
        try {
            co_await std::move(shown);
        } catch (...) {
            // A presenter that failed leaves a cancelled request, not a stuck queue.
        }
        // Has no effect when the dialog replied; otherwise, as after an exception, the page gets
        // its cancel answer here.
        if (queue->current)
            queue->current->cancel();
        // Must come before showNext, which returns while current is set.
        queue->current.reset();
        showNext(queue);
    }
};

ScriptDialogs::ScriptDialogs(std::shared_ptr<AlertPresenter> alerts, std::shared_ptr<OpenPanel> openPanel)
    : m_alerts(std::move(alerts))
    , m_openPanel(std::move(openPanel))
    , m_queue(std::make_shared<Queue>())
{
}

ScriptDialogs::~ScriptDialogs()
{
    // Answer first (the web engine wants its answers while the view still exists), then close
    // what is shown.
    m_queue->closed = true;
    // Moved out of the queue so that a request added from within a reply cannot disturb the loop
    // below.
    auto waiting = std::exchange(m_queue->waiting, {});
    if (m_queue->current)
        m_queue->current->cancel();
    for (auto& pending : waiting)
        pending.cancel();
    m_queue->currentDismissal.dismiss();
}

void ScriptDialogs::runScriptDialog(ScriptDialogRequest request, bool inWindow, std::function<void(ScriptDialogAnswer)> reply)
{
    // The kind is read here, before the request is moved into the lambda below.
    OnceReply<ScriptDialogAnswer> once(std::move(reply), cancelAnswer(request.kind));
    Queue::Pending pending;
    pending.cancel = [once] { once.cancel(); };
    // Leaving the page is not asked about; without alerts nobody can be asked.
    if (request.kind == ScriptDialogRequest::Kind::BeforeUnloadConfirm || !m_alerts) {
        // Such a request still takes its turn in the queue behind earlier ones. For leaving the
        // page, the cancel answer is confirmed, so the page goes.
        pending.show = [once](Dismissal) { return answerAtOnce(once); };
    } else {
        pending.show = [alerts = m_alerts, request = std::move(request), inWindow, once](Dismissal dismissal) {
            return showAlert(alerts, request, inWindow, once, std::move(dismissal));
        };
    }
    Queue::add(m_queue, std::move(pending));
}

void ScriptDialogs::runFileInput(FileInputRequest request, bool inWindow, std::function<void(FileInputAnswer)> reply)
{
    // The fallback is no selection, both for a cancel and for a missing panel.
    OnceReply<FileInputAnswer> once(std::move(reply), std::nullopt);
    Queue::Pending pending;
    pending.cancel = [once] { once.cancel(); };
    if (!m_openPanel) {
        pending.show = [once](Dismissal) { return answerAtOnce(once); };
    } else {
        pending.show = [panel = m_openPanel, request, inWindow, once](Dismissal dismissal) {
            return showOpenPanel(panel, request, inWindow, once, std::move(dismissal));
        };
    }
    Queue::add(m_queue, std::move(pending));
}

Alert ScriptDialogs::alertFor(const ScriptDialogRequest& request)
{
    Alert alert;
    alert.message = request.message;
    switch (request.kind) {
    case ScriptDialogRequest::Kind::Alert:
    // runScriptDialog answers this kind without an alert; the case keeps the switch complete.
    case ScriptDialogRequest::Kind::BeforeUnloadConfirm:
        alert.buttons = { okButton };
        alert.defaultButton = okIndex;
        break;
    case ScriptDialogRequest::Kind::Prompt:
        // A prompt without a default text still gets its field, with empty text in it.
        alert.textField = request.defaultText.value_or("");
        [[fallthrough]];
    case ScriptDialogRequest::Kind::Confirm:
        alert.buttons = { okButton, cancelButtonTitle };
        alert.defaultButton = okIndex;
        alert.cancelButton = cancelIndex;
        break;
    }
    return alert;
}

ScriptDialogAnswer ScriptDialogs::answerFor(ScriptDialogRequest::Kind kind, const AlertAnswer& answer)
{
    bool ok = answer.button == okIndex;
    switch (kind) {
    case ScriptDialogRequest::Kind::Alert:
        return {};
    case ScriptDialogRequest::Kind::Confirm:
        return { ok, std::nullopt };
    case ScriptDialogRequest::Kind::Prompt:
        // OK on an empty field gives an empty string, while Cancel gives no text at all, so the
        // two stay distinct.
        return { false, ok ? std::optional<std::string>(answer.text) : std::nullopt };
    case ScriptDialogRequest::Kind::BeforeUnloadConfirm:
        break;
    }
    return cancelAnswer(kind);
}

ScriptDialogAnswer ScriptDialogs::cancelAnswer(ScriptDialogRequest::Kind kind)
{
    // A page may always be left: there is nobody to keep it.
    return { kind == ScriptDialogRequest::Kind::BeforeUnloadConfirm, std::nullopt };
}

std::vector<std::filesystem::path> ScriptDialogs::resolveLinks(const std::vector<std::filesystem::path>& items)
{
    std::vector<std::filesystem::path> resolved;
    resolved.reserve(items.size());
    for (const auto& item : items) {
        // The error code keeps canonical from throwing, so one broken link does not cost the other
        // items; count and order stay those of the input.
        std::error_code error;
        auto target = std::filesystem::canonical(item, error);
        resolved.push_back(error ? item : target);
    }
    return resolved;
}

namespace {

bool isHidden(const std::filesystem::path& path)
{
    return path.filename().string().starts_with('.');
}

// Appends to the one list that all levels of the recursion share, so the limit holds for the whole
// walk and not for each folder.
void addFilesIn(const std::filesystem::path& folder, std::size_t limit, std::vector<std::filesystem::path>& files)
{
    std::error_code error;
    std::vector<std::filesystem::directory_entry> entries;
    // A read error ends the loop but keeps the entries gathered so far.
    for (std::filesystem::directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        if (!isHidden(it->path()))
            entries.push_back(*it);
    }
    // A directory is read in no particular order. Sorted, a folder holding b.txt and a/x.txt gives
    // a/x.txt, then b.txt.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        if (files.size() >= limit)
            return;
        std::error_code typeError;
        // Links must be tested first, because is_directory and is_regular_file look through a link
        // at its target.
        if (entry.is_symlink(typeError)) {
            // A linked file is handed on as the file it points to; a linked folder is not
            // followed, so that a link to a parent cannot make the walk endless.
            auto target = std::filesystem::canonical(entry.path(), typeError);
            if (!typeError && std::filesystem::is_regular_file(target, typeError))
                files.push_back(target);
        } else if (entry.is_directory(typeError)) {
            addFilesIn(entry.path(), limit, files);
        } else if (entry.is_regular_file(typeError)) {
            files.push_back(entry.path());
        }
    }
}

} // namespace

std::vector<std::filesystem::path> ScriptDialogs::filesInFolders(const std::vector<std::filesystem::path>& items, std::size_t limit)
{
    std::vector<std::filesystem::path> files;
    for (const auto& item : items) {
        if (files.size() >= limit)
            break;
        std::error_code error;
        // Only entries found inside a folder are tested for being hidden or linked: a chosen
        // folder named .notes, or a chosen link to a folder, is walked. An item that cannot be
        // examined counts as no folder and is kept as it is.
        if (std::filesystem::is_directory(item, error))
            addFilesIn(item, limit, files);
        else
            files.push_back(item);
    }
    return files;
}

} // namespace quillmar
