#pragma once

#include "platform/ports/Alert.h"

#include <functional>

#include <gtk/gtk.h>

namespace quillmar {

// Alerts as GTK message dialogs, each transient for the main window while it exists, and modal
// to it when attached.
class GtkAlertPresenter final : public AlertPresenter {
public:
    // `mainWindow` is asked each time, since the window may come and go.
    explicit GtkAlertPresenter(std::function<GtkWindow*()> mainWindow);
    Task<AlertAnswer> present(Alert alert) override;

    // The dialog currently shown, if any (for tests and diagnostics).
    static GtkWidget* currentDialog();

private:
    std::function<GtkWindow*()> m_mainWindow;
};

} // namespace quillmar
