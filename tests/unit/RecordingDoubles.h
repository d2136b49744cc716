#pragma once

// Test doubles of the platform layer that record what the code under test asked for.

#include "platform/ports/Alert.h"
#include "platform/ports/DesktopNotifier.h"
#include "platform/ports/PageView.h"
#include "platform/ports/SavePanel.h"
#include "platform/ports/SessionInhibitor.h"
#include "platform/ports/UpdateWindow.h"
#include "platform/ports/Workspace.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmar::testing {

class RecordingWorkspace final : public Workspace {
public:
    void openFile(const std::filesystem::path& file) override { openedFiles.push_back(file); }
    void revealInFileManager(const std::filesystem::path& item) override { revealed.push_back(item); }
    void openUri(const std::string& uri) override { openedUris.push_back(uri); }

    std::vector<std::filesystem::path> openedFiles;
    std::vector<std::filesystem::path> revealed;
    std::vector<std::string> openedUris;
};

// Answers every alert at once with its first button.
class RecordingAlerts final : public AlertPresenter {
public:
    Task<AlertAnswer> present(Alert alert) override
    {
        shown.push_back(alert);
        co_return AlertAnswer {};
    }

    std::vector<Alert> shown;
};

// Records what each save panel was asked to show and answers as the test scripts it; by
// default like a user who cancels.
class ScriptedSavePanel final : public SavePanel {
public:
    Task<std::optional<std::filesystem::path>> choose(SavePanelOptions options) override
    {
        asked.push_back(options);
        co_return answer ? answer(options) : std::nullopt;
    }

    std::function<std::optional<std::filesystem::path>(const SavePanelOptions&)> answer;
    std::vector<SavePanelOptions> asked;
};

class RecordingPageView final : public PageView {
public:
    void evaluateJavaScript(const std::string& script) override { scripts.push_back(script); }
    bool performEditCommand(EditCommand) override { return false; }

    std::vector<std::string> scripts;
};

// Records "inhibit: REASON" and "uninhibit" in order.
class RecordingInhibitor final : public SessionInhibitor {
public:
    void inhibit(const std::string& reason) override { calls.push_back("inhibit: " + reason); }
    void uninhibit() override { calls.push_back("uninhibit"); }

    std::vector<std::string> calls;
};

class RecordingNotifier final : public DesktopNotifier {
public:
    void notify(const std::string& id, const std::string& title) override
    {
        ids.push_back(id);
        titles.push_back(title);
    }

    std::vector<std::string> ids;
    std::vector<std::string> titles;
};

// Records every screen; the test answers the current one.
class RecordingUpdateWindow final : public UpdateWindow {
public:
    void show(UpdateScreen screen, Answered answered, std::function<void()> linkActivated) override
    {
        screens.push_back(std::move(screen));
        m_answered = std::move(answered);
        m_link = std::move(linkActivated);
        shown = true;
    }
    void setProgress(double fraction, const std::string& text) override { progress.emplace_back(fraction, text); }
    void bringToFront() override { ++broughtToFront; }
    void close() override
    {
        shown = false;
        m_answered = nullptr;
        m_link = nullptr;
    }

    // The message of the screen on show, or "" when the window is closed.
    std::string current() const { return shown && !screens.empty() ? screens.back().message : ""; }
    void answer(std::size_t button)
    {
        if (auto answered = std::exchange(m_answered, nullptr))
            answered(button);
    }
    void followLink()
    {
        if (m_link)
            m_link();
    }

    std::vector<UpdateScreen> screens;
    std::vector<std::pair<double, std::string>> progress;
    int broughtToFront = 0;
    bool shown = false;

private:
    Answered m_answered;
    std::function<void()> m_link;
};

} // namespace quillmar::testing
