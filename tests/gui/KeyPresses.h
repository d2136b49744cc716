#pragma once

// Real key presses for display tests: xdotool types into this process's window on the
// virtual display while the main context runs, so GTK sees them as a user's.

#include "GuiTestSupport.h"

#include <functional>
#include <memory>
#include <string>

#include <gio/gio.h>
#include <unistd.h>

namespace quillmar::testing {

// Runs xdotool `commands` against the visible window of this process titled `title` (as %1),
// after focusing it, while the main context runs. Then runs the main context until `seen` holds
// (what the input brings about), or, without one, for a while. Returns whether xdotool succeeded
// and `seen` came to hold.
inline bool runXdotool(const std::string& title, const std::string& commands, const std::function<bool()>& seen = {})
{
    // A search that meets a window going away (a menu closing) ends with an X error and finds
    // nothing: it is run again. The commands then go to the window found, which they name as %1.
    std::string search = "xdotool search --sync --onlyvisible --pid " + std::to_string(getpid()) + " --name '^" + title + "$'";
    std::string resolved = commands;
    for (auto at = resolved.find("%1"); at != std::string::npos; at = resolved.find("%1", at))
        resolved.replace(at, 2, "\"$id\"");
    std::string script = "for try in 1 2 3 4 5 6 7 8 9 10; do id=$(" + search + " 2>/dev/null | head -n 1); "
        "[ -n \"$id\" ] && break; sleep 0.05; done; [ -n \"$id\" ] || exit 1; "
        "exec xdotool windowfocus --sync \"$id\" " + resolved;
    const char* argv[] = { "/bin/sh", "-c", script.c_str(), nullptr };
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_SILENCE, &error);
    if (!process) {
        g_error_free(error);
        return false;
    }
    struct Outcome {
        bool done = false;
        bool ok = false;
    };
    auto outcome = std::make_shared<Outcome>();
    g_subprocess_wait_check_async(process, nullptr, [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> holder(static_cast<std::shared_ptr<Outcome>*>(data));
        (*holder)->ok = g_subprocess_wait_check_finish(G_SUBPROCESS(source), result, nullptr);
        (*holder)->done = true;
    }, new std::shared_ptr<Outcome>(outcome));
    runUntil([&] { return outcome->done; }, std::chrono::seconds(20));
    if (!outcome->done)
        g_subprocess_force_exit(process);
    runUntil([&] { return outcome->done; }, std::chrono::seconds(5));
    g_object_unref(process);
    if (seen)
        return runUntil(seen, std::chrono::seconds(10)) && outcome->ok;
    // Let GTK (and a web view's second pass of an unhandled key) see what arrived.
    runFor(std::chrono::milliseconds(300));
    return outcome->ok;
}

// Focuses the window titled `title` and presses `keys` (xdotool key names, such as "ctrl+2"
// or "a b c BackSpace"), then waits until `seen` holds (or for a while without one).
inline bool pressKeys(const std::string& title, const std::string& keys, const std::function<bool()>& seen = {})
{
    return runXdotool(title, "key --delay 40 " + keys, seen);
}

// Moves the pointer to the middle of `widget`, in the window titled `title`, and clicks there
// with the first mouse button when `click` holds; then waits until `seen` holds (or for a while
// without one).
inline bool pointAt(const std::string& title, GtkWidget* widget, bool click, const std::function<bool()>& seen = {})
{
    GtkNative* native = gtk_widget_get_native(widget);
    graphene_rect_t bounds;
    double surfaceX = 0, surfaceY = 0;
    if (!native || !gtk_widget_compute_bounds(widget, GTK_WIDGET(native), &bounds))
        return false;
    // Widget coordinates of the window start inside its surface (by the frame's shadow).
    gtk_native_get_surface_transform(native, &surfaceX, &surfaceY);
    int x = static_cast<int>(surfaceX + bounds.origin.x + bounds.size.width / 2);
    int y = static_cast<int>(surfaceY + bounds.origin.y + bounds.size.height / 2);
    return runXdotool(title, "mousemove --window %1 " + std::to_string(x) + " " + std::to_string(y) + (click ? " click 1" : ""), seen);
}

inline bool clickOn(const std::string& title, GtkWidget* widget, const std::function<bool()>& seen = {})
{
    return pointAt(title, widget, true, seen);
}

} // namespace quillmar::testing
