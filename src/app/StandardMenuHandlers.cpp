// The standard menu bar's own items: quit, close, the editing commands (run on the page or on a
// field of our own, whichever has the keyboard), full screen, minimize and zoom. Each handler
// reaches the delegate through a weak reference.

#include "app/AppDelegate.h"

#include "commands/Catalog.h"
#include "commands/QuillmarCommands.h"
#include "menus/StandardMenuBar.h"
#include "platform/ports/PageView.h"
#include "shell/Shell.h"

namespace quillmar {

void AppDelegate::createMenuBar()
{
    using namespace StandardAction;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto with = [weak](void (*action)(AppDelegate&)) {
        return [weak, action] {
            if (auto delegate = weak.lock())
                action(*delegate);
        };
    };
    StandardMenuBar::Handlers handlers {
        { quit, with([](AppDelegate& d) { d.requestQuit(); }) },
        { close, with([](AppDelegate& d) { if (d.m_window) gtk_window_close(d.m_window); }) },
        { undo, with([](AppDelegate& d) { d.edit(EditCommand::undo, "text.undo"); }) },
        { redo, with([](AppDelegate& d) { d.edit(EditCommand::redo, "text.redo"); }) },
        { cut, with([](AppDelegate& d) { d.edit(EditCommand::cut, "clipboard.cut"); }) },
        { copy, with([](AppDelegate& d) { d.edit(EditCommand::copy, "clipboard.copy"); }) },
        { paste, with([](AppDelegate& d) { d.edit(EditCommand::paste, "clipboard.paste"); }) },
        { pasteAndMatchStyle, with([](AppDelegate& d) { d.edit(EditCommand::pasteAsPlainText, "clipboard.paste"); }) },
        { deleteSelection, with([](AppDelegate& d) { d.edit(EditCommand::deleteSelection, "selection.delete"); }) },
        { selectAll, with([](AppDelegate& d) { d.edit(EditCommand::selectAll, "selection.select-all"); }) },
        { toggleFullScreen, with([](AppDelegate& d) {
            if (d.m_window && gtk_window_is_fullscreen(d.m_window))
                gtk_window_unfullscreen(d.m_window);
            else if (d.m_window)
                gtk_window_fullscreen(d.m_window);
        }) },
        { minimize, with([](AppDelegate& d) { if (d.m_window) gtk_window_minimize(d.m_window); }) },
        { zoom, with([](AppDelegate& d) {
            if (d.m_window && gtk_window_is_maximized(d.m_window))
                gtk_window_unmaximize(d.m_window);
            else if (d.m_window)
                gtk_window_maximize(d.m_window);
        }) },
    };
    m_menuBar = StandardMenuBar::create(handlers);
    m_commands = QuillmarCommands::install(m_shell->sharedCommands(), m_shell->commandRunner(), *m_menuBar, Catalog::entriesByMenu());
}

void AppDelegate::edit(EditCommand command, const char* widgetAction)
{
    if (!m_window)
        return;
    // The page takes the command when the keyboard is in it; a field of our own otherwise.
    if (auto page = m_shell->pageView(); page && page->performEditCommand(command))
        return;
    if (GtkWidget* focus = gtk_window_get_focus(m_window))
        gtk_widget_activate_action(focus, widgetAction, nullptr);
}

} // namespace quillmar
