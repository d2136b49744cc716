#pragma once

// The software-update window: one free-standing window whose content the updater replaces as a
// check goes on (checking, up to date, a new version, downloading, an error). The texts come
// from the updater; the platform only shows them and reports what the user chose.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace quillmar {

struct UpdateScreen {
    enum class Progress { None, Indeterminate, Determinate };

    std::string message;
    std::string informativeText;
    Progress progress = Progress::None;
    // A link shown below the texts (the release notes); empty: none.
    std::string linkLabel;
    // Buttons in order, left to right; the last one is the default (Return).
    std::vector<std::string> buttons;
    // The answer when the window is closed or Escape is pressed.
    std::size_t cancelButton = 0;
};

class UpdateWindow {
public:
    using Answered = std::function<void(std::size_t button)>;

    virtual ~UpdateWindow() = default;
    // Shows the window with this content, replacing what it showed. `answered` is called once,
    // with the button chosen; `linkActivated` each time the link is followed.
    virtual void show(UpdateScreen screen, Answered answered, std::function<void()> linkActivated) = 0;
    // Progress of a Determinate screen: the fraction done (0 to 1) and a line saying it.
    virtual void setProgress(double fraction, const std::string& text) = 0;
    // Raises the shown window above the others and gives it the focus.
    virtual void bringToFront() = 0;
    virtual void close() = 0;
};

} // namespace quillmar
