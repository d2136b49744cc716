#pragma once

#include "platform/ports/OpenPanel.h"

#include <functional>

#include <gtk/gtk.h>

namespace quillmar {

// The open panel as GTK's native file chooser (the desktop portal's where there is one),
// modal to the main window when attached to it.
class GtkOpenPanel final : public OpenPanel {
public:
    // `mainWindow` is asked each time, since the window may come and go.
    explicit GtkOpenPanel(std::function<GtkWindow*()> mainWindow);
    Task<std::optional<std::vector<std::filesystem::path>>> present(OpenPanelOptions options) override;

    // The chooser currently shown, if any (for tests and diagnostics).
    static GtkFileChooserNative* currentChooser();

private:
    std::function<GtkWindow*()> m_mainWindow;
};

} // namespace quillmar
