#include "app/AppDelegate.h"

#include "app/AppIdentity.h"
#include "app/ContentView.h"
#include "app/DisplayLoss.h"
#include "app/HelpMenuField.h"
#include "app/MenuBarView.h"
#include "app/RenderingSetup.h"
#include "app/Styles.h"
#include "app/TerminalSignalExit.h"
#include "commands/QuillmarCommands.h"
#include "help/HelpMenuSearch.h"
#include "help/HelpSearch.h"
#include "menus/MenuFixups.h"
#include "menus/StandardMenuBar.h"
#include "platform/async/MainContext.h"
#include "platform/system/StartTrace.h"
#include "platform/gtk/GtkAlertPresenter.h"
#include "platform/gtk/GtkDesktopNotifier.h"
#include "platform/gtk/GtkOpenPanel.h"
#include "platform/gtk/GtkSessionInhibitor.h"
#include "platform/gtk/GtkUpdateWindow.h"
#include "platform/system/GioWorkspace.h"
#include "platform/system/Resources.h"
#include "shell/PrintWatcher.h"
#include "shell/RunMenuDump.h"
#include "shell/Shell.h"
#include "shell/UploadQueue.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>

namespace quillmar {

namespace {

constexpr int defaultWidth = 1400;
constexpr int defaultHeight = 900;
constexpr int minimumWidth = 900;
constexpr int minimumHeight = 600;

// The menu dump, then the end of the process: the dump has stopped the relay.
Task<void> dumpMenusThenExit(std::shared_ptr<Shell> shell, std::shared_ptr<MenuBar> bar, std::string path)
{
    co_await runMenuDump(std::move(shell), std::move(bar), path, std::cerr);
    std::exit(0);
}

// Signal handlers' data: the delegate, while it lives.
gpointer weakData(const std::weak_ptr<AppDelegate>& delegate)
{
    return new std::weak_ptr<AppDelegate>(delegate);
}

void deleteWeakData(gpointer data, GClosure*)
{
    delete static_cast<std::weak_ptr<AppDelegate>*>(data);
}

std::shared_ptr<AppDelegate> lockData(gpointer data)
{
    return static_cast<std::weak_ptr<AppDelegate>*>(data)->lock();
}

// Marks the window's first drawn frame in the start trace.
int firstFrameTag;
void markFirstFrame(GtkWidget* window)
{
    g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
        GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
        g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* clock, gpointer) {
            StartTrace::mark("first frame");
            g_signal_handlers_disconnect_matched(clock, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &firstFrameTag);
        }), &firstFrameTag);
    }), nullptr);
}

} // namespace

std::shared_ptr<AppDelegate> AppDelegate::create(GtkApplication* application)
{
    auto delegate = std::shared_ptr<AppDelegate>(new AppDelegate(application));
    std::weak_ptr<AppDelegate> weak = delegate;
    delegate->setUpServices();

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
}

void AppDelegate::setUpServices()
{
    // The services outlive no one in particular: they reach the delegate only while it lives.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto window = [weak]() -> GtkWindow* {
        auto delegate = weak.lock();
        return delegate ? delegate->m_window : nullptr;
    };
    auto present = [weak] {
        if (auto delegate = weak.lock())
            delegate->presentWindow();
    };
    ShellServices services;
    services.workspace = std::make_shared<GioWorkspace>();
    m_alerts = std::make_shared<GtkAlertPresenter>(window);
    services.alerts = m_alerts;
    services.openPanel = std::make_shared<GtkOpenPanel>(window);
    services.resourcesFolder = [] { return resourcesFolder(); };
    services.updateWindow = std::make_shared<GtkUpdateWindow>(applicationId);
    services.activateApplication = present;
    m_shell = Shell::create(ShellConfig::fromProcessEnvironment(), std::move(services));

    PrintWatcherServices printServices;
    printServices.inhibitor = std::make_shared<GtkSessionInhibitor>(m_application, window);
    printServices.notifier = std::make_shared<GtkDesktopNotifier>(m_application, present);
    printServices.windowIsFocused = [window] {
        GtkWindow* shown = window();
        return shown && gtk_window_is_active(shown);
    };
    m_printWatcher = PrintWatcher::create(m_shell, std::move(printServices));
    m_uploads = UploadQueue::create(m_shell);
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::willFinishLaunching()
{
    StartTrace::mark("toolkit started");
    // The appearance is set with the window (before it exists): the relay's launch does not
    // wait for the theme to be loaded again.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    m_signalSources = TerminalSignalExit::install([weak] {
        if (auto delegate = weak.lock()) {
            delegate->hideWindowAtOnce();
            delegate->m_shell->stopOwnRelay();
        }
    });
    // Losing the display ends the process at once; the own relay is seen to before that.
    std::weak_ptr<Shell> shell = m_shell;
    DisplayLoss::watch(gdk_display_get_default(), [shell] {
        if (auto owner = shell.lock())
            owner->stopOwnRelayUnlessPrinting("lost its display");
    });
    m_shell->start();
    // A menu dump is a diagnostic run beside any other: it neither checks for updates nor
    // touches their downloads. Otherwise updates are set up once the start has nothing left to
    // do (their first look comes later still); asking for a check sets them up at once.
    if (!dumpingMenus()) {
        postToMainContext([shell] {
            if (auto owner = shell.lock())
                owner->setUpUpdates();
        }, G_PRIORITY_LOW);
    }
    StartTrace::mark("start task begun");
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
            StartTrace::mark("window build begins");
            installAppearance();
            StartTrace::mark("appearance set");
            delegate->createWindow();
            StartTrace::mark("window presented");
            delegate->didFinishLaunching();
            StartTrace::mark("launch finished");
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
    // The Help menu's search item goes in before the bar is drawn, which then draws it once.
    bool helpSearchItem = addHelpSearchItem();
    StartTrace::mark("menu model built");
    // The titles are in the first frame; the menus' rows are made right after it.
    m_menuBarView = MenuBarView::create(m_window, m_menuBar, MenuBarView::MenuRows::afterFirstFrame);
    if (helpSearchItem)
        createHelpField();
    StartTrace::mark("menu bar built");
    GtkWidget* content = m_content = createContentView(m_shell, std::move(actions));
    StartTrace::mark("content built");
    // The sizes are the content's: whatever the window adds above it (a title bar of its own,
    // the menu bar) comes on top.
    gtk_widget_set_size_request(content, minimumWidth, minimumHeight);
    // The content changes with the phase; the body around it and the menu bar stays.
    m_body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(m_body), m_menuBarView->widget());
    gtk_box_append(GTK_BOX(m_body), content);
    gtk_window_set_child(m_window, m_body);

    // The full-screen item says which way it goes.
    g_signal_connect_data(window, "notify::fullscreened", G_CALLBACK(+[](GtkWindow* window, GParamSpec*, gpointer data) {
        auto delegate = lockData(data);
        auto view = delegate && delegate->m_menuBar ? delegate->m_menuBar->menuTitled(StandardMenu::view) : nullptr;
        if (auto item = view ? StandardMenuBar::itemWithAction(*view, StandardAction::toggleFullScreen) : nullptr)
            item->setTitle(gtk_window_is_fullscreen(window) ? "Exit Full Screen" : "Enter Full Screen");
    }), weakData(weak), deleteWeakData, GConnectFlags(0));

    // Closing the window quits, through the same path as every other way of quitting.
    g_signal_connect_data(window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
        if (auto delegate = lockData(data))
            delegate->requestQuit();
        return TRUE;
    }), weakData(weak), deleteWeakData, GConnectFlags(0));
    g_signal_connect_data(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        if (auto delegate = lockData(data)) {
            delegate->m_window = nullptr;
            delegate->m_body = nullptr;
            delegate->m_content = nullptr;
        }
    }), weakData(weak), deleteWeakData, GConnectFlags(0));

    setDefaultContentSize(defaultWidth, defaultHeight);
    StartTrace::mark("window measured");
    if (StartTrace::enabled())
        markFirstFrame(window);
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

void AppDelegate::didFinishLaunching()
{
    // The menu-bar fix-ups and the menu dump start here.
    m_menuFixups = MenuFixups::create(m_menuBar);
    m_menuFixups->install();
    if (dumpingMenus())
        spawn(dumpMenusThenExit(m_shell, m_menuBar, m_dumpMenusPath));

    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect_data(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
        if (auto delegate = lockData(data))
            delegate->requestQuit();
    }), weakData(weak_from_this()), deleteWeakData, GConnectFlags(0));
    g_action_map_add_action(G_ACTION_MAP(m_application), G_ACTION(quit));
    g_object_unref(quit);
    const char* quitAccels[] = { "<Control>q", nullptr };
    gtk_application_set_accels_for_action(m_application, "app.quit", quitAccels);
}

bool AppDelegate::addHelpSearchItem()
{
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto open = [weak] {
        if (auto delegate = weak.lock())
            delegate->openHelpSearch();
    };
    // The search lives in the Help menu: its item carries the key, and the menu shows the
    // search field in the item's place. Without a Help menu there is no search.
    return m_menuBar && HelpMenuSearch::addSearchItem(*m_menuBar, open);
}

void AppDelegate::createHelpField()
{
    std::weak_ptr<Shell> shell = m_shell;
    // The topics are read at the first search: the page's first load does not wait for them.
    m_helpField = HelpMenuField::create(*m_menuBarView, m_menuBar, &HelpSearch::shared, [shell](const std::string& title) {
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

} // namespace quillmar
