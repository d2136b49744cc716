#pragma once

// What the controller needs of the web view that shows the relay's page.

#include <string>

namespace quillmar {

class PageView {
public:
    virtual ~PageView() = default;
    // Evaluates a script in the page's main frame; the result and any error are discarded.
    virtual void evaluateJavaScript(const std::string& script) = 0;
};

} // namespace quillmar
