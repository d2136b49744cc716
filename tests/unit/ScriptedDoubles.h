/*
 * Each present() call suspends its coroutine on a Completion and stores a copy of it in shown, so
 * the test and the waiting task share one result. Either the test's answer or the request's
 * dismissal completes it. Answered entries stay in the list as a record.
 */
#pragma once

// Test doubles of the platform's dialogs that stay open until the test answers them, as a
// person would, and close unanswered when the asker takes them back.

#include "platform/ports/Alert.h"
#include "platform/async/Completion.h"
#include "platform/ports/OpenPanel.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::testing {

class ScriptedAlerts final : public AlertPresenter {
public:
    struct Shown {
        Alert alert;
        Completion<AlertAnswer> answer;
        bool isOpen() const { return !answer.isComplete(); }
    };

    Task<AlertAnswer> present(Alert alert) override
    {
        Completion<AlertAnswer> completion;
        // A dismissed alert reports its cancel button, or button 0 if it has none, so an alert
        // with a lone OK closes as OK.
        std::size_t closed = alert.cancelButton.value_or(0);
        alert.dismissal.onDismiss([completion, closed] { completion.complete(AlertAnswer { closed, {} }); });
        shown.push_back({ alert, completion });
        co_return co_await completion;
    }

    std::size_t openCount() const
    {
        std::size_t count = 0;
        for (const auto& item : shown)
            count += item.isOpen() ? 1 : 0;
        return count;
    }
    // Answers the alert shown last.
    void answer(std::size_t button, std::string text = {}) { shown.back().answer.complete(AlertAnswer { button, std::move(text) }); }

    std::vector<Shown> shown;
};

class ScriptedOpenPanel final : public OpenPanel {
public:
    using Chosen = std::optional<std::vector<std::filesystem::path>>;
    struct Shown {
        OpenPanelOptions options;
        Completion<Chosen> answer;
        bool isOpen() const { return !answer.isComplete(); }
    };

    Task<Chosen> present(OpenPanelOptions options) override
    {
        Completion<Chosen> completion;
        // Dismissal gives the same nullopt as a user who cancels.
        options.dismissal.onDismiss([completion] { completion.complete(std::nullopt); });
        shown.push_back({ options, completion });
        co_return co_await completion;
    }

    // Answers the panel shown last; present() must have run before, since back() needs an entry.
    void answer(Chosen chosen) { shown.back().answer.complete(std::move(chosen)); }

    std::vector<Shown> shown;
};

} // namespace quillmar::testing
