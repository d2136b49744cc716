#include "app/AppDelegate.h"

#include "app/AppIdentity.h"
#include "app/ContentView.h"
#include "app/DisplayLoss.h"
#include "app/HelpMenuField.h"
#include "app/MenuBarView.h"
#include "app/RenderingSetup.h"
#include "app/Styles.h"
#include "commands/Catalog.h"
#include "commands/QuillmarCommands.h"
#include "help/HelpMenuSearch.h"
#include "help/HelpSearch.h"
#include "menus/MenuFixups.h"
#include "menus/StandardMenuBar.h"
#include "platform/system/GioWorkspace.h"
#include "platform/async/MainContext.h"
#include "platform/system/Resources.h"
#include "platform/system/TerminalSignals.h"
#include "platform/gtk/GtkAlertPresenter.h"
#include "platform/gtk/GtkOpenPanel.h"
#include "platform/gtk/GtkDesktopNotifier.h"
#include "platform/gtk/GtkSessionInhibitor.h"
#include "webview/gtk/WebViewHost.h"
#include "platform/gtk/GtkUpdateWindow.h"
#include "relay/Relay.h"
#include "shell/PrintWatcher.h"
#include "shell/RunMenuDump.h"
#include "shell/Shell.h"
#include "shell/UploadQueue.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>

#include <glib-unix.h>

namespace quillmar {

namespace {

constexpr const char* applicationVersion = QUILLMAR_VERSION;

constexpr int defaultWidth = 1400;
constexpr int defaultHeight = 900;
constexpr int minimumWidth = 900;
constexpr int minimumHeight = 600;

// The signals that end the application in order, in the order they are set up.
constexpr int caughtSignals[] = { SIGTERM, SIGINT, SIGHUP };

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

// The command line: GApplication parses it; only what is not parsed here reaches the instance.
const GOptionEntry commandLineOptions[] = {
    { "version", 'v', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr, "Print the version and exit", nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
};

void setUpCommandLine(GApplication* application)
{
    g_application_add_main_option_entries(application, commandLineOptions);
    g_application_set_option_context_parameter_string(application, "[FILE\u2026]");
    g_application_set_option_context_summary(application,
        "Control panel for your 3D printer. G-code files given as arguments are uploaded into the\n"
        "printer relay's file store once it runs; with Quillmar already running, they go to that one.");
    g_signal_connect(application, "handle-local-options", G_CALLBACK(+[](GApplication*, GVariantDict* options, gpointer) -> int {
        if (g_variant_dict_contains(options, "version")) {
            std::printf("%s %s\n", applicationName, applicationVersion);
            return 0;
        }
        return -1; // carry on: register, then activate or open
    }), nullptr);
}

// The menu dump, then the end of the process: the dump has stopped the relay.
Task<void> dumpMenusThenExit(std::shared_ptr<Shell> shell, std::shared_ptr<MenuBar> bar, std::string path)
{
    co_await runMenuDump(std::move(shell), std::move(bar), path, std::cerr);
    std::exit(0);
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

std::shared_ptr<AppDelegate> AppDelegate::create(GtkApplication* application)
{
    auto delegate = std::shared_ptr<AppDelegate>(new AppDelegate(application));
    std::weak_ptr<AppDelegate> weak = delegate;

    struct Hooks {
        std::weak_ptr<AppDelegate> delegate;
    };
    auto* hooks = new Hooks { weak };
    g_object_set_data_full(G_OBJECT(application), "quillmar-delegate-hooks", hooks,
        [](gpointer data) { delete static_cast<Hooks*>(data); });

    g_signal_connect(application, "startup", G_CALLBACK(+[](GApplication*, gpointer data) {
        if (auto delegate = static_cast<Hooks*>(data)->delegate.lock())
            delegate->willFinishLaunching();
    }), hooks);
    g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
        if (auto delegate = static_cast<Hooks*>(data)->delegate.lock())
            delegate->activate();
    }), hooks);
    g_signal_connect(application, "open", G_CALLBACK(+[](GApplication*, GFile** files, int count, char*, gpointer data) {
        if (auto delegate = static_cast<Hooks*>(data)->delegate.lock())
            delegate->open(files, count);
    }), hooks);
    g_signal_connect(application, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
        // However the main loop ended, the own relay does not outlive the application. The
        // inhibitor goes first, while GTK can still hand it back.
        if (auto delegate = static_cast<Hooks*>(data)->delegate.lock()) {
            delegate->m_printWatcher->stop();
            delegate->m_shell->stopOwnRelay();
        }
    }), hooks);
    return delegate;
}

AppDelegate::AppDelegate(GtkApplication* application)
    : m_application(application)
{
    if (const char* dumpPath = g_getenv("QUILLMAR_DUMP_MENUS"))
        m_dumpMenusPath = dumpPath;
    ShellServices services;
    services.workspace = std::make_shared<GioWorkspace>();
    m_alerts = std::make_shared<GtkAlertPresenter>([this] { return m_window; });
    services.alerts = m_alerts;
    services.openPanel = std::make_shared<GtkOpenPanel>([this] { return m_window; });
    services.resourcesFolder = [] { return resourcesFolder(); };
    services.updateWindow = std::make_shared<GtkUpdateWindow>(applicationId);
    services.activateApplication = [this] { presentWindow(); };
    m_shell = Shell::create(ShellConfig::fromProcessEnvironment(), std::move(services));

    PrintWatcherServices printServices;
    printServices.inhibitor = std::make_shared<GtkSessionInhibitor>(application, [this] { return m_window; });
    printServices.notifier = std::make_shared<GtkDesktopNotifier>(application, [this] { presentWindow(); });
    printServices.windowIsFocused = [this] { return m_window && gtk_window_is_active(m_window); };
    m_printWatcher = PrintWatcher::create(m_shell, std::move(printServices));
    m_uploads = UploadQueue::create(m_shell);
}

AppDelegate::~AppDelegate() = default;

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
        { undo, with([](AppDelegate& d) { d.edit(WEBKIT_EDITING_COMMAND_UNDO, "text.undo"); }) },
        { redo, with([](AppDelegate& d) { d.edit(WEBKIT_EDITING_COMMAND_REDO, "text.redo"); }) },
        { cut, with([](AppDelegate& d) { d.edit(WEBKIT_EDITING_COMMAND_CUT, "clipboard.cut"); }) },
        { copy, with([](AppDelegate& d) { d.edit(WEBKIT_EDITING_COMMAND_COPY, "clipboard.copy"); }) },
        { paste, with([](AppDelegate& d) { d.edit(WEBKIT_EDITING_COMMAND_PASTE, "clipboard.paste"); }) },
        { pasteAndMatchStyle, with([](AppDelegate& d) { d.edit(WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT, "clipboard.paste"); }) },
        { deleteSelection, with([](AppDelegate& d) { d.edit("Delete", "selection.delete"); }) },
        { selectAll, with([](AppDelegate& d) { d.edit(WEBKIT_EDITING_COMMAND_SELECT_ALL, "selection.select-all"); }) },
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

void AppDelegate::edit(const char* webCommand, const char* widgetAction)
{
    if (!m_window)
        return;
    GtkWidget* focus = gtk_window_get_focus(m_window);
    auto page = m_shell->pageView();
    auto* host = dynamic_cast<WebViewHost*>(page.get());
    if (host && (!focus || focus == GTK_WIDGET(host->view()) || gtk_widget_is_ancestor(focus, GTK_WIDGET(host->view())))) {
        webkit_web_view_execute_editing_command(host->view(), webCommand);
        return;
    }
    if (focus)
        gtk_widget_activate_action(focus, widgetAction, nullptr);
}

void AppDelegate::willFinishLaunching()
{
    // The appearance is set with the window (before it exists): the relay's launch does not
    // wait for the theme to be loaded again.
    installSignalHandlers();
    // Losing the display ends the process at once; the own relay is seen to before that.
    std::weak_ptr<Shell> shell = m_shell;
    DisplayLoss::watch(gdk_display_get_default(), [shell] {
        if (auto owner = shell.lock())
            owner->stopOwnRelayUnlessPrinting("lost its display");
    });
    // A menu dump is a diagnostic run beside any other: it neither checks for updates nor
    // touches their downloads.
    if (!dumpingMenus())
        m_shell->setUpUpdates();
    m_shell->start();
}

void AppDelegate::activate()
{
    if (m_window) {
        // A second launch of the program lands here: show the one window.
        presentWindow();
        return;
    }
    if (m_windowPending)
        return;
    // The window is built on the next turn, after the start task's first step: the relay is
    // launched first, and its interpreter starts while the window is built.
    m_windowPending = true;
    g_application_hold(G_APPLICATION(m_application));
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    postToMainContext([weak, application = m_application] {
        if (auto delegate = weak.lock(); delegate && !delegate->m_terminating) {
            delegate->m_windowPending = false;
            installAppearance();
            delegate->createWindow();
            delegate->didFinishLaunching();
        }
        g_application_release(G_APPLICATION(application));
    }, G_PRIORITY_HIGH_IDLE);
}

void AppDelegate::open(GFile** files, int count)
{
    // Opening files shows the window as a plain launch would.
    activate();
    std::vector<std::filesystem::path> paths;
    for (int index = 0; index < count; ++index) {
        char* path = g_file_get_path(files[index]);
        // Not a local file: its address stands in for the name, and the check names it.
        char* name = path ? path : g_file_get_uri(files[index]);
        paths.emplace_back(name);
        g_free(name);
    }
    m_uploads->add(paths);
}

void AppDelegate::createWindow()
{
    GtkWidget* window = gtk_application_window_new(m_application);
    m_window = GTK_WINDOW(window);
    gtk_window_set_title(m_window, applicationName);
    gtk_window_set_icon_name(m_window, applicationId);
    gtk_widget_add_css_class(window, "quillmar-window");

    std::weak_ptr<AppDelegate> weak = weak_from_this();
    BlockedViewActions actions;
    actions.quit = [weak] {
        if (auto delegate = weak.lock())
            delegate->requestQuit();
    };
    createMenuBar();
    m_menuBarView = MenuBarView::create(m_window, m_menuBar);
    GtkWidget* content = m_content = createContentView(m_shell, std::move(actions));
    // The sizes are the content's: whatever the window adds above it (a title bar of its own,
    // the menu bar) comes on top.
    gtk_widget_set_size_request(content, minimumWidth, minimumHeight);
    // The content changes with the phase; the body around it and the menu bar stays.
    m_body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(m_body), m_menuBarView->widget());
    gtk_box_append(GTK_BOX(m_body), content);
    gtk_window_set_child(m_window, m_body);

    // The full-screen item says which way it goes.
    g_signal_connect(window, "notify::fullscreened", G_CALLBACK(+[](GtkWindow* window, GParamSpec*, gpointer data) {
        auto* delegate = static_cast<AppDelegate*>(data);
        auto view = delegate->m_menuBar ? delegate->m_menuBar->menuTitled(StandardMenu::view) : nullptr;
        if (auto item = view ? StandardMenuBar::itemWithAction(*view, StandardAction::toggleFullScreen) : nullptr)
            item->setTitle(gtk_window_is_fullscreen(window) ? "Exit Full Screen" : "Enter Full Screen");
    }), this);

    // Closing the window quits, through the same path as every other way of quitting.
    g_signal_connect(window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
        auto* delegate = static_cast<AppDelegate*>(data);
        delegate->requestQuit();
        return TRUE;
    }), this);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* delegate = static_cast<AppDelegate*>(data);
        delegate->m_window = nullptr;
        delegate->m_body = nullptr;
        delegate->m_content = nullptr;
    }), this);

    setDefaultContentSize(defaultWidth, defaultHeight);
    presentWindow();
    RenderingSetup::windowHasRenderer();
}

void AppDelegate::presentWindow()
{
    // A menu dump runs without a window on screen: the window exists, so that the menus and
    // the page are those of a normal run, but it is never mapped, which also keeps the program
    // out of the desktop's task switcher.
    if (m_window && !dumpingMenus())
        gtk_window_present(m_window);
}

void AppDelegate::setDefaultContentSize(int width, int height)
{
    // The window's default size counts everything in it; what it needs beyond its child's
    // minimum is what lies around the content.
    GtkWidget* window = GTK_WIDGET(m_window);
    GtkWidget* content = m_content;
    int windowWidth = 0, windowHeight = 0, contentWidth = 0, contentHeight = 0;
    gtk_widget_measure(window, GTK_ORIENTATION_HORIZONTAL, -1, &windowWidth, nullptr, nullptr, nullptr);
    gtk_widget_measure(window, GTK_ORIENTATION_VERTICAL, -1, &windowHeight, nullptr, nullptr, nullptr);
    gtk_widget_measure(content, GTK_ORIENTATION_HORIZONTAL, -1, &contentWidth, nullptr, nullptr, nullptr);
    gtk_widget_measure(content, GTK_ORIENTATION_VERTICAL, -1, &contentHeight, nullptr, nullptr, nullptr);
    gtk_window_set_default_size(m_window, width + std::max(0, windowWidth - contentWidth),
        height + std::max(0, windowHeight - contentHeight));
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

void AppDelegate::didFinishLaunching()
{
    // The Help menu's search, the menu-bar fix-ups and the menu dump start here.
    registerHelpSearch();
    m_menuFixups = MenuFixups::create(m_menuBar);
    m_menuFixups->install();
    if (dumpingMenus())
        spawn(dumpMenusThenExit(m_shell, m_menuBar, m_dumpMenusPath));

    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
        static_cast<AppDelegate*>(data)->requestQuit();
    }), this);
    g_action_map_add_action(G_ACTION_MAP(m_application), G_ACTION(quit));
    g_object_unref(quit);
    const char* quitAccels[] = { "<Control>q", nullptr };
    gtk_application_set_accels_for_action(m_application, "app.quit", quitAccels);
}

void AppDelegate::registerHelpSearch()
{
    // The topics are read now, once, rather than at the first search.
    HelpSearch::shared();
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto open = [weak] {
        if (auto delegate = weak.lock())
            delegate->openHelpSearch();
    };
    // The search lives in the Help menu: its item carries the key, and the menu shows the
    // search field in the item's place. Without a Help menu there is no search.
    if (!m_menuBar || !HelpMenuSearch::addSearchItem(*m_menuBar, open) || !m_menuBarView)
        return;
    std::weak_ptr<Shell> shell = m_shell;
    m_helpField = HelpMenuField::create(*m_menuBarView, m_menuBar, HelpSearch::shared(), [shell](const std::string& title) {
        if (auto owner = shell.lock())
            owner->showHelp(title);
    });
}

void AppDelegate::openHelpSearch()
{
    if (!m_window || !m_helpField || dumpingMenus())
        return;
    presentWindow();
    m_helpField->open();
}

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

void AppDelegate::installSignalHandlers()
{
    // Ends in order: the window goes at once, the own relay is stopped (its print cancelled and
    // the printer made safe), then the process exits with status 0.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto stopAndExit = [weak](int) {
        if (auto delegate = weak.lock()) {
            delegate->hideWindowAtOnce();
            delegate->m_shell->stopOwnRelay();
        }
        std::exit(0);
    };
    // Normally the signals stay blocked and come through the watch. A thread that started
    // before they were blocked can still take one; the handler brings it to the main context.
    m_signalSources.push_back(TerminalSignals::watch(stopAndExit));
    for (int signalNumber : caughtSignals) {
        auto* handler = new std::function<void(int)>(stopAndExit);
        unsigned source = g_unix_signal_add_full(G_PRIORITY_DEFAULT, signalNumber,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void(int)>*>(data))(0);
                return G_SOURCE_REMOVE;
            },
            handler, [](gpointer data) { delete static_cast<std::function<void(int)>*>(data); });
        m_signalSources.push_back(source);
    }
}

int runQuillmar(int argc, char** argv)
{
    // A menu dump is a run of its own: as the single instance it would hand over to a Quillmar
    // already running in the session and end without writing anything.
    const char* dumpPath = g_getenv("QUILLMAR_DUMP_MENUS");
    GApplicationFlags flags = G_APPLICATION_HANDLES_OPEN;
    if (dumpPath && *dumpPath)
        flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
    GtkApplication* application = gtk_application_new(applicationId, flags);
    g_set_application_name(applicationName);
    setUpCommandLine(G_APPLICATION(application));
    auto delegate = AppDelegate::create(application);
    int status = g_application_run(G_APPLICATION(application), argc, argv);
    delegate.reset();
    g_object_unref(application);
    return status;
}

} // namespace quillmar
