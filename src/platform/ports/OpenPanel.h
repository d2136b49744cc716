#pragma once

// The desktop's panel for choosing existing files or folders to open. The real one
// (GtkOpenPanel) is the toolkit's native file chooser; tests script the answers.

#include "platform/ports/Dismissal.h"
#include "platform/async/Task.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace quillmar {

struct OpenPanelOptions {
    bool allowsMultipleSelection = false;
    // Folders are chosen instead of files (the file chooser offers one or the other).
    bool choosesDirectories = false;
    bool attachedToWindow = true; // modal to the main window, or not; it stays above that window either way
    Dismissal dismissal; // closes the panel as Cancel would
};

class OpenPanel {
public:
    virtual ~OpenPanel() = default;
    // The chosen items, or nothing when the panel was cancelled or closed.
    virtual Task<std::optional<std::vector<std::filesystem::path>>> present(OpenPanelOptions options) = 0;
};

} // namespace quillmar
