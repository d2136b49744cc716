// The desktop side of a print: GTK's session inhibitor and GNotification, against a session
// manager and a notification server owned by the test on the private session bus; and the
// running application, which takes and returns the inhibitor around a print on the simulated
// printer.

#include "FakeBusService.h"
#include "GuiTestSupport.h"

#include "app/AppDelegate.h"
#include "platform/gtk/GtkDesktopNotifier.h"
#include "platform/gtk/GtkSessionInhibitor.h"
#include "shell/PrintWatcher.h"
#include "shell/Shell.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace quillmar;
using namespace quillmar::testing;
using namespace std::chrono_literals;

namespace {

const char* sessionManagerInterface = R"(<node><interface name='org.gnome.SessionManager'>
  <method name='Inhibit'><arg type='s' direction='in'/><arg type='u' direction='in'/>
    <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='u' direction='out'/></method>
  <method name='Uninhibit'><arg type='u' direction='in'/></method>
  <method name='IsInhibited'><arg type='u' direction='in'/><arg type='b' direction='out'/></method>
</interface></node>)";

const char* notificationsInterface = R"(<node><interface name='org.freedesktop.Notifications'>
  <method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
    <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
    <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/></method>
  <method name='CloseNotification'><arg type='u' direction='in'/></method>
  <signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>
</interface></node>)";

constexpr guint32 cookie = 4242;
constexpr guint32 notificationNumber = 17;

// A session manager that hands out one cookie and records what it is asked.
std::unique_ptr<FakeBusService> fakeSessionManager()
{
    return std::make_unique<FakeBusService>("org.gnome.SessionManager", "/org/gnome/SessionManager",
        sessionManagerInterface, [](const std::string& method, GVariant*) -> GVariant* {
            if (method == "Inhibit")
                return g_variant_new("(u)", cookie);
            if (method == "IsInhibited")
                return g_variant_new("(b)", FALSE);
            return nullptr;
        });
}

// An application id of its own for each application of this process: an id stays exported on
// the bus for as long as anything holds its application.
std::string uniqueApplicationId()
{
    static int count = 0;
    return "io.quillmar.test.DesktopSession" + std::to_string(getpid()) + "n" + std::to_string(++count);
}

// In a sandbox (or where a /.flatpak-info file says so) GTK asks the desktop portal instead of
// the session manager; the session-manager tests then have nothing to observe.
bool gtkUsesThePortal()
{
    return g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS);
}

// Whether the call's text ends with `tail` (the leading arguments name this process and window).
bool endsWith(const std::string& call, const std::string& tail)
{
    return call.size() >= tail.size() && call.compare(call.size() - tail.size(), tail.size(), tail) == 0;
}

struct DesktopSession : ::testing::Test {
    GtkApplication* application = nullptr;

    // Registers an application with an id (and so on the session bus), as Quillmar is.
    void registerApplication()
    {
        application = gtk_application_new(uniqueApplicationId().c_str(), G_APPLICATION_NON_UNIQUE);
        ASSERT_TRUE(g_application_register(G_APPLICATION(application), nullptr, nullptr));
        ASSERT_NE(g_application_get_dbus_connection(G_APPLICATION(application)), nullptr)
            << "no session bus (the test command provides one)";
    }

    void TearDown() override
    {
        if (application)
            g_object_unref(application);
    }
};

TEST_F(DesktopSession, InhibitsLogoutAndSuspendThroughTheSessionManager)
{
    if (gtkUsesThePortal())
        GTEST_SKIP() << "GTK speaks to the desktop portal here (/.flatpak-info exists)";
    auto sessionManager = fakeSessionManager();
    ASSERT_TRUE(sessionManager->ready());
    registerApplication();

    GtkSessionInhibitor inhibitor(application, [] { return nullptr; });
    inhibitor.inhibit("A print is running");
    ASSERT_TRUE(runUntil([&] { return sessionManager->calls().size() == 1; }, 5s));
    // The flags are logout (1) and suspend (4).
    EXPECT_TRUE(endsWith(sessionManager->calls()[0], "'A print is running', uint32 5)")) << sessionManager->calls()[0];
    EXPECT_TRUE(sessionManager->calls()[0].starts_with("Inhibit ")) << sessionManager->calls()[0];

    inhibitor.uninhibit();
    ASSERT_TRUE(runUntil([&] { return sessionManager->calls().size() == 2; }, 5s));
    EXPECT_EQ(sessionManager->calls()[1], "Uninhibit (uint32 " + std::to_string(cookie) + ",)");

    // Returning what is not held asks nothing.
    inhibitor.uninhibit();
    runFor(200ms);
    EXPECT_EQ(sessionManager->calls().size(), 2u);
}

TEST_F(DesktopSession, ANotificationShowsTheTitleAndActivatingItPresentsTheWindow)
{
    FakeBusService server("org.freedesktop.Notifications", "/org/freedesktop/Notifications", notificationsInterface,
        [](const std::string& method, GVariant*) -> GVariant* {
            return method == "Notify" ? g_variant_new("(u)", notificationNumber) : nullptr;
        });
    ASSERT_TRUE(server.ready());
    // GIO picks its notification service by the desktop (GNOME Shell's, the portal's, or the
    // freedesktop one); this test speaks for the freedesktop one wherever it runs.
    setenv("GNOTIFICATION_BACKEND", "freedesktop", 1);
    registerApplication();

    int presented = 0;
    GtkDesktopNotifier notifier(application, [&] { ++presented; });
    notifier.notify(PrintWatcher::notificationId, "Print finished: cube.gcode");
    ASSERT_TRUE(runUntil([&] { return server.calls().size() == 1; }, 5s));
    std::string notify = server.calls()[0];
    EXPECT_TRUE(notify.starts_with("Notify ")) << notify;
    EXPECT_NE(notify.find("'Print finished: cube.gcode'"), std::string::npos) << notify;
    EXPECT_NE(notify.find("['default', '']"), std::string::npos) << "a default action: " << notify;
    EXPECT_EQ(presented, 0);

    // The user clicks it.
    server.emitSignal("ActionInvoked", g_variant_new("(us)", notificationNumber, "default"));
    EXPECT_TRUE(runUntil([&] { return presented == 1; }, 5s));
}

// The application as it runs, on the simulated printer, with a session manager that records.
// Where GTK speaks to the portal instead, the watcher's own state is all there is to see.
TEST_F(DesktopSession, TheRunningApplicationHoldsTheSessionDuringAPrint)
{
    bool recorded = !gtkUsesThePortal();
    auto sessionManager = fakeSessionManager();
    ASSERT_TRUE(sessionManager->ready());
    temporaryHome();
    setenv("QUILLMAR_PORT", std::to_string(unusedPort()).c_str(), 1);
    setenv("QUILLMAR_FAKE_PORT", "Simulated printer", 1);
    application = gtk_application_new(uniqueApplicationId().c_str(), G_APPLICATION_NON_UNIQUE);
    auto delegate = AppDelegate::create(application);
    ASSERT_TRUE(g_application_register(G_APPLICATION(application), nullptr, nullptr));
    g_application_activate(G_APPLICATION(application));
    ASSERT_TRUE(runUntil([&] { return std::holds_alternative<Running>(delegate->shell()->phase()); }, 30s));
    auto port = std::to_string(delegate->shell()->port());
    const auto& watcher = delegate->printWatcher();

    std::string harness = "/usr/bin/python3 -B " QUILLMAR_TESTS_DIR "/e2e/app_harness.py ";
    ASSERT_EQ(std::system((harness + "start-print " + port).c_str()), 0);
    ASSERT_TRUE(runUntil([&] { return watcher->isInhibiting(); }, 10s)) << "no inhibitor during the print";
    if (recorded) {
        ASSERT_TRUE(runUntil([&] { return !sessionManager->calls().empty(); }, 5s));
        EXPECT_TRUE(endsWith(sessionManager->calls()[0], "'A print is running', uint32 5)")) << sessionManager->calls()[0];
    }

    ASSERT_EQ(std::system((harness + "cancel-print " + port).c_str()), 0);
    ASSERT_TRUE(runUntil([&] { return !watcher->isInhibiting(); }, 10s)) << "the inhibitor outlived the print";
    if (recorded) {
        ASSERT_TRUE(runUntil([&] { return sessionManager->calls().size() >= 2; }, 5s));
        EXPECT_EQ(sessionManager->calls()[1], "Uninhibit (uint32 " + std::to_string(cookie) + ",)");
    }

    delegate->shell()->stopOwnRelay();
    delegate.reset();
    runFor(100ms);
    if (recorded) {
        EXPECT_EQ(sessionManager->calls().size(), 2u);
    }
}

} // namespace
