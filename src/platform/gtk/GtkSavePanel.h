#pragma once

#include "platform/async/GObjectPtr.h"
#include "platform/ports/SavePanel.h"

#include <gtk/gtk.h>

namespace quillmar {

// The save panel as GTK's native file chooser (the desktop portal's where there is one),
// modal on the window that holds `anchor`, or on the active window when that has none.
class GtkSavePanel final : public SavePanel {
public:
    explicit GtkSavePanel(GtkWidget* anchor);
    ~GtkSavePanel() override;
    GtkSavePanel(const GtkSavePanel&) = delete;
    GtkSavePanel& operator=(const GtkSavePanel&) = delete;

    Task<std::optional<std::filesystem::path>> choose(SavePanelOptions options) override;

private:
    GtkWindow* parentWindow() const;

    GObjectWeakPtr<GtkWidget> m_anchor;
};

} // namespace quillmar
