#pragma once

#include "platform/ports/SessionInhibitor.h"

#include <functional>

#include <gtk/gtk.h>

namespace quillmar {

// Logout and suspend held off through GtkApplication, which asks the desktop's session manager
// on the session bus (the desktop portal inside a sandbox). Where neither answers nothing is
// held, and nothing fails.
class GtkSessionInhibitor final : public SessionInhibitor {
public:
    // `window` is asked each time: the desktop shows the reason next to that window.
    GtkSessionInhibitor(GtkApplication* application, std::function<GtkWindow*()> window);
    void inhibit(const std::string& reason) override;
    void uninhibit() override;

private:
    GtkApplication* m_application;
    std::function<GtkWindow*()> m_window;
    // The session manager's cookie; 0 while nothing is held.
    guint m_cookie = 0;
};

} // namespace quillmar
