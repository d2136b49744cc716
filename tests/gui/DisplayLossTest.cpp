// The loss of a Wayland display, seen through a compositor of the test's own (weston, headless):
// the compositor dies while a request waits to be sent, so that GDK's event source fails its
// flush before anything reads the hang-up. The handler must still run (and the process end
// after it), as it does when the hang-up is read first. A death test: the process ends.

#include "app/DisplayLoss.h"

#include <gtest/gtest.h>

#include <gdk/wayland/gdkwayland.h>
#include <wayland-client.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

using namespace quillmar;

namespace {

constexpr const char* socketName = "quillmar-display-loss";

struct Compositor {
    std::string runtime;
    GPid pid = 0;

    Compositor()
    {
        char* folder = g_dir_make_tmp("quillmar-wayland-XXXXXX", nullptr);
        runtime = folder ? folder : "";
        g_free(folder);
        std::string variable = "XDG_RUNTIME_DIR=" + runtime;
        std::string socket = std::string("--socket=") + socketName;
        const char* argv[] = { "weston", "--backend=headless-backend.so", socket.c_str(), "--idle-time=0", nullptr };
        gchar** environment = g_environ_setenv(g_get_environ(), "XDG_RUNTIME_DIR", runtime.c_str(), TRUE);
        g_spawn_async(nullptr, const_cast<char**>(argv), environment,
            GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, &pid, nullptr);
        g_strfreev(environment);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (pid && !std::filesystem::exists(runtime + "/" + socketName) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~Compositor()
    {
        if (pid) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(runtime, ignored);
    }
    bool running() const { return pid && std::filesystem::exists(runtime + "/" + socketName); }
};

bool hungUp(int fd)
{
    pollfd connection { fd, 0, 0 };
    return poll(&connection, 1, 0) > 0 && (connection.revents & (POLLHUP | POLLERR));
}

// In the death test's own process: its own compositor, lost with a request waiting.
[[noreturn]] void loseTheDisplayWithARequestWaiting(Compositor& compositor)
{
    g_setenv("XDG_RUNTIME_DIR", compositor.runtime.c_str(), TRUE);
    GdkDisplay* display = gdk_display_open(socketName);
    if (!display || !GDK_IS_WAYLAND_DISPLAY(display))
        _exit(3);
    // Connected: the socket's folder has done its part (and this process ends without cleaning up).
    std::error_code ignored;
    std::filesystem::remove_all(compositor.runtime, ignored);
    DisplayLoss::watch(display, [] { _exit(42); });
    wl_display* connection = gdk_wayland_display_get_wl_display(display);
    int fd = wl_display_get_fd(connection);

    kill(compositor.pid, SIGKILL);
    for (int i = 0; i < 500 && !hungUp(fd); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!hungUp(fd))
        _exit(4);
    // Written to the connection's buffer, sent at the event source's next flush.
    wl_display_sync(connection);
    for (int i = 0; i < 100; ++i)
        g_main_context_iteration(nullptr, FALSE);
    _exit(5);
}

TEST(DisplayLossDeathTest, AWaylandLossWithARequestWaitingRunsTheHandler)
{
    gchar* weston = g_find_program_in_path("weston");
    bool found = weston != nullptr;
    g_free(weston);
    if (!found)
        GTEST_SKIP() << "needs weston";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Compositor compositor;
    ASSERT_TRUE(compositor.running()) << "weston did not start";
    // 42 is the handler's; GDK's own exit (status 1) would leave an own relay running.
    EXPECT_EXIT(loseTheDisplayWithARequestWaiting(compositor), ::testing::ExitedWithCode(42), "the connection to the display");
}

} // namespace
