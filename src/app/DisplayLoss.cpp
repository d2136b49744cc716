#include "app/DisplayLoss.h"

#include <atomic>
#include <cstdio>
#include <string>

#include <poll.h>
#include <unistd.h>

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/wayland/gdkwayland.h>
#include <wayland-client.h>
#endif

namespace quillmar::DisplayLoss {
namespace {

constexpr int exitStatus = 1;

std::function<void()>* lossHandler = nullptr;
// The display's name, kept while it could still be asked for it.
std::string* displayName = nullptr;

// Runs the handler, then ends the process as GDK would have: at once, without exit handlers,
// which would talk to the display that is gone.
[[noreturn]] void endAfterLoss()
{
    static std::atomic<bool> handling = false;
    // A second loss while the first is handled (another thread's call, or our own code touching
    // the display after all) ends the process at once.
    if (handling.exchange(true))
        _exit(exitStatus);
    std::fprintf(stderr, "Quillmar: the connection to the display %s was lost\n", displayName ? displayName->c_str() : "");
    if (lossHandler && *lossHandler)
        (*lossHandler)();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(exitStatus);
}

#ifdef GDK_WINDOWING_X11
// Xlib's I/O error handler: the connection is broken, and Xlib ends the process if it returns.
int onIOError(Display*)
{
    endAfterLoss();
}
#endif

#ifdef GDK_WINDOWING_WAYLAND
// Watches the Wayland connection for its hang-up. GDK's event source flushes the connection in
// its prepare step, and ends the process when that fails (requests were waiting when the
// compositor went); the main loop prepares sources in priority order and stops at the first
// that is ready, so this one, of higher priority, looks in its own prepare step too.
struct HangUpSource {
    GSource source;
    int fd;
    gpointer tag; // the fd's entry in the main loop's poll
};

bool hungUp(int fd)
{
    pollfd connection { fd, 0, 0 };
    return ::poll(&connection, 1, 0) > 0 && (connection.revents & (POLLHUP | POLLERR));
}

GSourceFuncs hangUpFuncs = {
    [](GSource* source, int* timeout) -> gboolean {
        *timeout = -1;
        return hungUp(reinterpret_cast<HangUpSource*>(source)->fd);
    },
    // After the main loop's own poll: what that poll found, without asking again.
    [](GSource* source) -> gboolean {
        return (g_source_query_unix_fd(source, reinterpret_cast<HangUpSource*>(source)->tag) & (G_IO_HUP | G_IO_ERR)) != 0;
    },
    [](GSource*, GSourceFunc, gpointer) -> gboolean { endAfterLoss(); },
    nullptr,
    nullptr,
    nullptr,
};

void watchHangUp(int fd)
{
    GSource* source = g_source_new(&hangUpFuncs, sizeof(HangUpSource));
    auto* hangUp = reinterpret_cast<HangUpSource*>(source);
    hangUp->fd = fd;
    // The main loop's poll wakes for the hang-up too.
    hangUp->tag = g_source_add_unix_fd(source, fd, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR));
    g_source_set_priority(source, G_PRIORITY_HIGH);
    g_source_set_name(source, "quillmar-display-loss");
    g_source_attach(source, nullptr);
    g_source_unref(source);
}
#endif

} // namespace

bool watch(GdkDisplay* display, std::function<void()> beforeExit)
{
    if (!display)
        return false;
    bool watching = false;
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) {
        // GDK installed its handler when it opened the display; this one takes its place.
        XSetIOErrorHandler(onIOError);
        watching = true;
    }
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
        // GDK's event source ends the process when writing to or reading from a closed
        // connection fails. A hang-up on the connection is seen first here: this source comes
        // before GDK's in the main loop's order, and a ready source of higher priority keeps
        // the lower ones from being prepared or checked in the same turn.
        watchHangUp(wl_display_get_fd(gdk_wayland_display_get_wl_display(display)));
        watching = true;
    }
#endif
    if (!watching)
        return false;
    // Kept for the life of the process: the loss may come at any time until the end.
    if (!lossHandler)
        lossHandler = new std::function<void()>;
    *lossHandler = std::move(beforeExit);
    if (!displayName)
        displayName = new std::string;
    *displayName = gdk_display_get_name(display);
    return true;
}

} // namespace quillmar::DisplayLoss
