#pragma once

// One alert type for every question and notice the application shows: style, message,
// informative text, buttons in order, an optional text field, default and cancel buttons.
// The answer arrives asynchronously; the caller awaits it on the main context.
// Every text is shown as plain text, never read as markup.

#include "platform/ports/Dismissal.h"
#include "platform/async/Task.h"

#include <optional>
#include <string>
#include <vector>

namespace quillmar {

struct Alert {
    enum class Style { Informational, Warning, Critical };

    Style style = Style::Informational;
    std::string message;
    std::string informativeText;
    std::vector<std::string> buttons; // empty: a single "OK"
    std::optional<std::size_t> defaultButton; // activated by Return
    std::optional<std::size_t> cancelButton; // activated by Escape
    std::optional<std::string> textField; // initial text of a single-line entry below the texts,
                                          // focused and selected when the alert opens
    bool attachedToWindow = true; // modal to the main window, or not; it stays above that window either way
    Dismissal dismissal; // closes the alert unanswered, as Escape would
};

struct AlertAnswer {
    std::size_t button = 0; // index into Alert::buttons (0 for the lone "OK")
    std::string text; // the entry's text, when the alert had one
};

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    virtual Task<AlertAnswer> present(Alert alert) = 0;
};

} // namespace quillmar
