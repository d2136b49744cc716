/*
 * Sends desktop notifications through the application and ties a click on them to an application
 * action. The constructor adds that action and the destructor removes it; the application is only
 * borrowed, so it must outlive the notifier.
 */
#include "platform/gtk/GtkDesktopNotifier.h"

#include <string>

namespace quillmar {

GtkDesktopNotifier::GtkDesktopNotifier(GtkApplication* application, std::function<void()> presentWindow)
    : m_application(application)
{
    GSimpleAction* action = g_simple_action_new(presentWindowAction, nullptr);
    // The callable is owned by the signal connection and deleted with its closure.
    g_signal_connect_data(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
        auto& present = *static_cast<std::function<void()>*>(data);
        if (present)
            present();
    }), new std::function<void()>(std::move(presentWindow)),
        [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags {});
    g_action_map_add_action(G_ACTION_MAP(m_application), G_ACTION(action));
    // The action map holds its own reference, so ours is dropped.
    g_object_unref(action);
}

GtkDesktopNotifier::~GtkDesktopNotifier()
{
    g_action_map_remove_action(G_ACTION_MAP(m_application), presentWindowAction);
}

void GtkDesktopNotifier::notify(const std::string& id, const std::string& title)
{
    GApplication* application = G_APPLICATION(m_application);
    // GIO sends notifications over the session bus; without one there is nobody to show them.
    if (!g_application_get_is_registered(application) || g_application_get_is_remote(application)
        || !g_application_get_dbus_connection(application))
        return;
    GNotification* notification = g_notification_new(title.c_str());
    // Application actions are addressed with the "app." prefix, here "app.present-window".
    g_notification_set_default_action(notification, (std::string("app.") + presentWindowAction).c_str());
    // Sending again under the same id replaces the earlier notification.
    g_application_send_notification(application, id.c_str(), notification);
    g_object_unref(notification);
}

} // namespace quillmar
