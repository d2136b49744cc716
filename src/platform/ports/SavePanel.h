#pragma once

// Asking the user where to save a file. The real panel (GtkSavePanel) is GTK's native file
// chooser, attached to the window; tests script the answer.

#include "platform/async/Task.h"

#include <filesystem>
#include <optional>
#include <string>

namespace quillmar {

struct SavePanelOptions {
    std::string fileName; // preset in the name field
    bool canCreateFolders = true;
};

class SavePanel {
public:
    virtual ~SavePanel() = default;
    // The file the user chose, or nothing when the panel was cancelled.
    virtual Task<std::optional<std::filesystem::path>> choose(SavePanelOptions options) = 0;
};

} // namespace quillmar
