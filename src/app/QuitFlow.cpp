// The quit flow: every way of quitting asks first when the own relay reports a print, tells
// about opened files that will not be uploaded any more, then ends in order.

#include "app/AppDelegate.h"

#include "platform/async/MainContext.h"
#include "platform/gtk/GtkAlertPresenter.h"
#include "relay/Relay.h"
#include "shell/Shell.h"
#include "shell/UploadQueue.h"

#include <functional>

namespace quillmar {

namespace {

Alert printRunningAlert()
{
    Alert alert;
    alert.style = Alert::Style::Warning;
    alert.message = "A print is running";
    alert.informativeText = "Quitting Quillmar stops the print, turns the hotend and fan off and releases the motors.";
    alert.buttons = { "Keep Printing", "Stop and Quit" };
    alert.defaultButton = 0;
    alert.cancelButton = 0;
    return alert;
}
constexpr std::size_t stopAndQuitButton = 1;

// Shows the alert, then runs `then`.
Task<void> tellThen(std::shared_ptr<AlertPresenter> alerts, Alert alert, std::function<void()> then)
{
    co_await alerts->present(std::move(alert));
    then();
}

// Asks the own relay whether a print runs and, if so, the user; then quits or carries on.
Task<void> confirmQuit(std::shared_ptr<AlertPresenter> alerts, std::int64_t port,
    std::function<void(bool quit)> decide)
{
    bool quit = true;
    if (co_await Relay::isPrinting(port)) {
        AlertAnswer answer = co_await alerts->present(printRunningAlert());
        quit = answer.button == stopAndQuitButton;
    }
    decide(quit);
}

} // namespace

void AppDelegate::requestQuit()
{
    if (m_quitPending || m_terminating)
        return;
    auto relay = m_shell->relay();
    if (!relay || !relay->isRunning()) {
        terminateDroppingFiles();
        return;
    }
    // The answer waits while the relay is asked whether it prints.
    m_quitPending = true;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    spawn(confirmQuit(m_alerts, m_shell->port(), [weak](bool quit) {
        auto delegate = weak.lock();
        if (!delegate)
            return;
        delegate->m_quitPending = false;
        if (quit)
            delegate->terminateDroppingFiles();
    }));
}

void AppDelegate::terminateDroppingFiles()
{
    auto alert = m_uploads->dropWaiting();
    if (!alert) {
        terminate();
        return;
    }
    m_quitPending = true;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    spawn(tellThen(m_alerts, std::move(*alert), [weak] {
        if (auto delegate = weak.lock()) {
            delegate->m_quitPending = false;
            delegate->terminate();
        }
    }));
}

void AppDelegate::terminate()
{
    if (m_terminating)
        return;
    m_terminating = true;
    hideWindowAtOnce();
    m_shell->stopOwnRelay();
    if (m_window)
        gtk_window_destroy(m_window);
    g_application_quit(G_APPLICATION(m_application));
}

void AppDelegate::hideWindowAtOnce()
{
    if (!m_window)
        return;
    gtk_widget_set_visible(GTK_WIDGET(m_window), FALSE);
    // The stop that follows may hold the main thread for seconds: the request must reach the
    // display server now, or the desktop shows a frozen window meanwhile.
    gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(m_window)));
}

} // namespace quillmar
