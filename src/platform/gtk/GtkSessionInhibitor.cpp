/*
 * Holds logout and suspend off with at most one GtkApplication inhibitor at a time, tracked by its
 * cookie.
 */
#include "platform/gtk/GtkSessionInhibitor.h"

#include <utility>

namespace quillmar {

GtkSessionInhibitor::GtkSessionInhibitor(GtkApplication* application, std::function<GtkWindow*()> window)
    : m_application(application)
    , m_window(std::move(window))
{
}

void GtkSessionInhibitor::inhibit(const std::string& reason)
{
    // While held, a second call changes nothing, not even the reason; if an attempt returned 0,
    // the next call tries again.
    if (m_cookie)
        return;
    GtkWindow* window = m_window ? m_window() : nullptr;
    auto flags = static_cast<GtkApplicationInhibitFlags>(GTK_APPLICATION_INHIBIT_LOGOUT | GTK_APPLICATION_INHIBIT_SUSPEND);
    m_cookie = gtk_application_inhibit(m_application, window, flags, reason.c_str());
}

void GtkSessionInhibitor::uninhibit()
{
    if (m_cookie)
        gtk_application_uninhibit(m_application, std::exchange(m_cookie, 0u));
}

} // namespace quillmar
