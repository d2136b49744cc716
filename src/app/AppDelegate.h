#pragma once

// The application delegate: creates the one Shell, runs the launch steps in order and owns the
// window. Its other concerns have files of their own: the standard menu handlers
// (StandardMenuHandlers.cpp), the quit path with the print guard (QuitFlow.cpp), the orderly
// exit on SIGTERM, SIGINT and SIGHUP (TerminalSignalExit). It also makes the desktop aware of a
// running print (the PrintWatcher). Whatever it hands to a service, a signal or a task reaches
// it through a weak reference: the delegate may go first.

#include "platform/async/GObjectPtr.h"

#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace quillmar {

enum class EditCommand;
class GtkAlertPresenter;
class PrintWatcher;
class MenuBar;
class HelpMenuField;
class MenuBarView;
class MenuFixups;
class QuillmarCommands;
class Shell;
class UploadQueue;

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
    static std::shared_ptr<AppDelegate> create(GtkApplication* application);
    ~AppDelegate();

    const std::shared_ptr<Shell>& shell() const { return m_shell; }
    const std::shared_ptr<PrintWatcher>& printWatcher() const { return m_printWatcher; }
    // The files opened with the application, on their way into the relay's file store.
    UploadQueue& uploads() const { return *m_uploads; }
    GtkWindow* window() const { return m_window; }
    // The phase's content below the menu bar, while the window exists.
    GtkWidget* content() const { return m_content; }
    // The menu bar as the program sees it (the standard menus with the catalog's commands)
    // and its rendering in the window; both exist once the window does.
    const std::shared_ptr<MenuBar>& menuBar() const { return m_menuBar; }
    MenuBarView* menuBarView() const { return m_menuBarView.get(); }
    HelpMenuField* helpField() const { return m_helpField.get(); }

    // Every way of quitting comes here: closing the window, Quit and Ctrl+Q, the blocked
    // screen's Quit. Asks first when the own relay reports a print.
    void requestQuit();

    // Opens the Help menu with the keyboard focus in its search field.
    void openHelpSearch();

    // Whether this run is a menu dump (QUILLMAR_DUMP_MENUS names the file): then the window is
    // never shown, and the process ends when the dump is written.
    bool dumpingMenus() const { return !m_dumpMenusPath.empty(); }

private:
    explicit AppDelegate(GtkApplication* application);
    // The Shell and the services it and the print watcher use; once shared ownership exists.
    void setUpServices();

    void willFinishLaunching();
    void didFinishLaunching();
    void activate();
    // Files given on the command line, by the desktop or by a second launch.
    void open(GFile** files, int count);
    // Tells the user about files that will not be uploaded any more, then terminates.
    void terminateDroppingFiles();
    void createWindow();
    // Shows the window and brings it to the front, except in a menu dump.
    void presentWindow();
    void createMenuBar();
    // Runs a standard editing command on the page, or on a text field of our own that has focus
    // (through its `widgetAction`).
    void edit(EditCommand command, const char* widgetAction);
    // Gives the window the default size at which its content gets width × height.
    void setDefaultContentSize(int width, int height);
    bool addHelpSearchItem();
    void createHelpField();
    // Hides the window, stops the own relay, then ends the application's main loop.
    void terminate();
    // Takes the window off the screen before a stop that may hold the main thread.
    void hideWindowAtOnce();

    GtkApplication* m_application; // owns us, through its data
    std::shared_ptr<Shell> m_shell;
    std::shared_ptr<GtkAlertPresenter> m_alerts;
    // Holds off logout and suspend during a print and announces its end.
    std::shared_ptr<PrintWatcher> m_printWatcher;
    std::shared_ptr<UploadQueue> m_uploads;
    GtkWindow* m_window = nullptr;
    GtkWidget* m_body = nullptr; // the window's child: the menu bar and the phase's content
    GtkWidget* m_content = nullptr; // the phase's content
    std::shared_ptr<MenuBar> m_menuBar;
    std::shared_ptr<QuillmarCommands> m_commands;
    std::unique_ptr<MenuBarView> m_menuBarView;
    std::unique_ptr<HelpMenuField> m_helpField; // goes before the view it sits in
    // Keeps the standard help, sidebar and Delete items out of the Help and Edit menus.
    std::shared_ptr<MenuFixups> m_menuFixups;
    // QUILLMAR_DUMP_MENUS, read once at start; empty: no dump.
    std::string m_dumpMenusPath;
    std::vector<unsigned> m_signalSources;
    bool m_windowPending = false;
    bool m_quitPending = false;
    bool m_terminating = false;
};

} // namespace quillmar
