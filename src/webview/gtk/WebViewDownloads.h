#pragma once

// Carries the downloads a WebKitGTK web view starts to its Coordinator's Downloads: the save
// panel before the engine writes anything, the finish or failure afterwards.

#include <memory>

#include <webkit/webkit.h>

namespace quillmar {

class Downloads;
class SavePanel;

class WebViewDownloads {
public:
    // From now on every download `view` starts asks `panel` for its destination and reports
    // to `downloads` for as long as that lives.
    static void attach(WebKitWebView* view, std::weak_ptr<Downloads> downloads, std::shared_ptr<SavePanel> panel);
};

} // namespace quillmar
