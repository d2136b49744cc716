#pragma once

// What the controller needs of the web view that shows the relay's page.

#include <string>

namespace quillmar {

// The Edit menu's standard commands.
enum class EditCommand { undo, redo, cut, copy, paste, pasteAsPlainText, deleteSelection, selectAll };

class PageView {
public:
    virtual ~PageView() = default;
    // Evaluates a script in the page's main frame; the result and any error are discarded.
    virtual void evaluateJavaScript(const std::string& script) = 0;
    // Runs an editing command in the page when the keyboard focus is in the view, or nowhere
    // in its window. False, and nothing done, when the focus is elsewhere (a field of our own).
    virtual bool performEditCommand(EditCommand command) = 0;
};

} // namespace quillmar
