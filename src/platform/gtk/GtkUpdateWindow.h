#pragma once

#include "platform/ports/UpdateWindow.h"

#include <gtk/gtk.h>

namespace quillmar {

// The software-update window in GTK: a small free-standing window with the application's icon,
// the screen's texts, a progress bar, the link and the buttons. Closing it answers with the
// screen's cancel button.
class GtkUpdateWindow final : public UpdateWindow {
public:
    explicit GtkUpdateWindow(std::string iconName);
    ~GtkUpdateWindow() override;

    void show(UpdateScreen screen, Answered answered, std::function<void()> linkActivated) override;
    void setProgress(double fraction, const std::string& text) override;
    void bringToFront() override;
    void close() override;

    // The window while it is shown (for tests and diagnostics).
    GtkWindow* window() const { return m_window; }

private:
    void answer(std::size_t button);
    static gboolean pulse(gpointer data);

    std::string m_iconName;
    GtkWindow* m_window = nullptr;
    GtkWidget* m_progressBar = nullptr;
    GtkWidget* m_progressLabel = nullptr;
    UpdateScreen m_screen;
    Answered m_answered;
    std::function<void()> m_linkActivated;
    unsigned m_pulseTimer = 0;
};

} // namespace quillmar
