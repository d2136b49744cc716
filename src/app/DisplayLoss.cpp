#include "app/DisplayLoss.h"

#include <atomic>
#include <cstdio>

#include <unistd.h>

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

namespace quillmar::DisplayLoss {
namespace {

constexpr int exitStatus = 1;

std::function<void()>* lossHandler = nullptr;

#ifdef GDK_WINDOWING_X11
// Xlib's I/O error handler: the connection is broken and Xlib ends the process as soon as this
// returns, so it never returns. Exit handlers stay out of it, as in GDK's own: they would talk
// to the display that is gone.
int onIOError(Display* display)
{
    static std::atomic<bool> handling = false;
    // A second loss while the first is handled (another thread's call, or our own code
    // touching the display after all) ends the process at once.
    if (handling.exchange(true))
        _exit(exitStatus);
    std::fprintf(stderr, "Quillmar: the connection to the display %s was lost\n", display ? DisplayString(display) : "");
    if (lossHandler && *lossHandler)
        (*lossHandler)();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(exitStatus);
}
#endif

} // namespace

bool watch(GdkDisplay* display, std::function<void()> beforeExit)
{
#ifdef GDK_WINDOWING_X11
    if (display && GDK_IS_X11_DISPLAY(display)) {
        // Kept for the life of the process: the handler may run at any time until the end.
        if (lossHandler)
            *lossHandler = std::move(beforeExit);
        else
            lossHandler = new std::function<void()>(std::move(beforeExit));
        // GDK installed its handler when it opened the display; this one takes its place.
        XSetIOErrorHandler(onIOError);
        return true;
    }
#endif
    (void)display;
    (void)beforeExit;
    return false;
}

} // namespace quillmar::DisplayLoss
