#pragma once

// What the web view's logic needs of the controller that owns the page: the desktop services
// its own decisions use, and where the page's requests and reports go. The Shell implements it;
// the web view never sees the Shell itself.

#include <nlohmann/json_fwd.hpp>

#include <memory>

namespace quillmar {

class AlertPresenter;
class OpenPanel;
class Workspace;

// Any of these may be empty where a caller (a test, say) does not exercise it; the effect that
// needs it is then skipped.
struct PageServices {
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<AlertPresenter> alerts;
    std::shared_ptr<OpenPanel> openPanel;
};

class PageController {
public:
    virtual ~PageController() = default;

    virtual PageServices pageServices() const = 0;
    // The page asked for an update check.
    virtual void checkForUpdates() = 0;
    // The page's report of its command states; an empty list when the page and its states are gone.
    virtual void applyCommandStates(const nlohmann::json& list) = 0;
};

} // namespace quillmar
