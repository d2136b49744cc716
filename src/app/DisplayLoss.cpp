#include "app/DisplayLoss.h"

#include <atomic>
#include <cstdio>
#include <string>

#include <glib-unix.h>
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
        // GDK's event source ends the process when reading from a closed connection fails. A
        // hang-up on the connection is seen first here: this source comes before GDK's in the
        // main loop's order, and a ready source of higher priority keeps the lower ones from
        // being checked in the same turn.
        int fd = wl_display_get_fd(gdk_wayland_display_get_wl_display(display));
        g_unix_fd_add_full(G_PRIORITY_HIGH, fd, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR),
            [](int, GIOCondition, gpointer) -> gboolean { endAfterLoss(); }, nullptr, nullptr);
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
