#pragma once

#include "platform/ports/DesktopNotifier.h"

#include <functional>

#include <gtk/gtk.h>

namespace quillmar {

// Notifications through GApplication (GNotification): the desktop shows them under the
// application's name and icon. Activating one runs the application action "present-window",
// which this notifier adds and which calls `presentWindow`.
class GtkDesktopNotifier final : public DesktopNotifier {
public:
    static constexpr const char* presentWindowAction = "present-window";

    GtkDesktopNotifier(GtkApplication* application, std::function<void()> presentWindow);
    ~GtkDesktopNotifier() override;
    GtkDesktopNotifier(const GtkDesktopNotifier&) = delete;
    GtkDesktopNotifier& operator=(const GtkDesktopNotifier&) = delete;

    void notify(const std::string& id, const std::string& title) override;

private:
    GtkApplication* m_application;
};

} // namespace quillmar
