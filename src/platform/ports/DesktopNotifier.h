#pragma once

// Desktop notifications of the application. Activating one brings the window to the front.
// The real one sends them through GApplication; tests record them.

#include <string>

namespace quillmar {

class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;
    // Shows a notification with this title. A later one with the same id replaces it.
    virtual void notify(const std::string& id, const std::string& title) = 0;
};

} // namespace quillmar
