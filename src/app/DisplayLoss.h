#pragma once

// What happens when the connection to the display is lost. GDK's own reaction is to end the
// process at once (`_exit(1)`: from its X I/O error handler on X11, from its event source on
// Wayland): no exit handler, no main loop, nothing of ours would run, and the relay, in a
// process group of its own, would be left behind. Instead, `beforeExit` runs first,
// synchronously, where the loss is noticed; the process then ends with status 1 as before.
// Nothing in `beforeExit` may use the toolkit or wait for the main loop: the display is gone,
// and the loop may be in the middle of its work.

#include <functional>

#include <gdk/gdk.h>

namespace quillmar::DisplayLoss {

// Takes over the loss of `display` (X11 and Wayland; on other backends GDK's own handling
// stays). Once per process, after the display is open. Returns whether it took over.
bool watch(GdkDisplay* display, std::function<void()> beforeExit);

} // namespace quillmar::DisplayLoss
