#pragma once

// The page's file inputs and its alert, confirm and prompt calls, answered with the platform's
// alerts and open panel. One dialog is shown at a time; requests that arrive meanwhile wait
// their turn. Every request is answered exactly once: by the user, or, when the dialogs go
// away first (their web view is torn down), with the answer a cancel gives.

#include "platform/ports/Alert.h"
#include "platform/ports/Dismissal.h"

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmar {

class OpenPanel;

struct ScriptDialogRequest {
    enum class Kind { Alert, Confirm, Prompt, BeforeUnloadConfirm };
    Kind kind = Kind::Alert;
    std::string message;
    std::optional<std::string> defaultText; // prompt only; absent when the page gave none
};

struct ScriptDialogAnswer {
    bool confirmed = false; // confirm: OK was chosen; leaving the page: it may go
    std::optional<std::string> text; // prompt: the field's text on OK, nothing otherwise

    bool operator==(const ScriptDialogAnswer&) const = default;
};

struct FileInputRequest {
    bool allowsMultipleSelection = false;
    bool allowsDirectories = false;
};

// The chosen files and folders, or nothing: the input gets no new selection.
using FileInputAnswer = std::optional<std::vector<std::filesystem::path>>;

class ScriptDialogs {
public:
    // Either may be empty; its requests are then answered at once, as if cancelled.
    ScriptDialogs(std::shared_ptr<AlertPresenter> alerts, std::shared_ptr<OpenPanel> openPanel);
    ~ScriptDialogs();
    ScriptDialogs(const ScriptDialogs&) = delete;
    ScriptDialogs& operator=(const ScriptDialogs&) = delete;

    // `inWindow`: whether the asking view is in a window, to which the dialog is then attached.
    // `reply` is called once, never from inside this call.
    void runScriptDialog(ScriptDialogRequest request, bool inWindow, std::function<void(ScriptDialogAnswer)> reply);
    void runFileInput(FileInputRequest request, bool inWindow, std::function<void(FileInputAnswer)> reply);

    // The alert for a request, and the answer to the page for the user's answer to it.
    static Alert alertFor(const ScriptDialogRequest& request);
    static ScriptDialogAnswer answerFor(ScriptDialogRequest::Kind kind, const AlertAnswer& answer);
    // What a request gets when it is cancelled, closed or taken back.
    static ScriptDialogAnswer cancelAnswer(ScriptDialogRequest::Kind kind);
    // Chosen items with symbolic links resolved to what they point to; a link that leads
    // nowhere is handed on as chosen.
    static std::vector<std::filesystem::path> resolveLinks(const std::vector<std::filesystem::path>& items);
    // Chosen items with each folder replaced by the regular files under it, depth first in name
    // order, hidden entries left out and linked folders not followed; at most `limit` files in
    // all. Files are kept as they are; an unreadable folder gives what could be read of it.
    static std::vector<std::filesystem::path> filesInFolders(
        const std::vector<std::filesystem::path>& items, std::size_t limit = folderFileLimit);
    static constexpr std::size_t folderFileLimit = 10000;

    struct Queue;

private:
    std::shared_ptr<AlertPresenter> m_alerts;
    std::shared_ptr<OpenPanel> m_openPanel;
    std::shared_ptr<Queue> m_queue;
};

} // namespace quillmar
