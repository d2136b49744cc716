#pragma once

// The scripts the web view injects into the frames of its pages, each in a script world of its
// own that the page cannot see. Their sources are src/webview/scripts/*.js, compiled into the
// program as a GResource; nothing is spliced into them.

#include <string>

namespace quillmar {

struct PageScripts {
    // Notes each link activation (address, whether it loads in a sub-frame, whether the engine
    // takes it as a download) on the channel quillmarLinks, before the engine asks about it.
    static std::string linkWatcher();
    // Notes on the channel quillmarFileInputs whether a clicked file input takes folders.
    static std::string fileInputWatcher();
};

} // namespace quillmar
