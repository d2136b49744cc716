#pragma once

// The session bus address, settled once at start, before GTK, GIO or WebKitGTK read it.
//
// The address in the environment may lead nowhere: a stale socket after a logout, a copied
// environment, an ssh session, a container. GIO then only fails to connect, but WebKitGTK's
// web-process sandbox hands the address to its D-Bus proxy, which bubblewrap cannot start
// when the socket's folder is gone; WebKit aborts the whole process. Without any address, GIO
// falls back to $XDG_RUNTIME_DIR/bus and then to starting a bus of its own through X11
// (dbus-launch), which outlives this process. A bus that cannot be reached is therefore
// replaced by "disabled:", an address GIO refuses at once and WebKit's proxy never connects to.

#include <optional>
#include <string>
#include <string_view>

namespace quillmar::SessionBus {

enum class Reach {
    Reachable,   // some entry of the address accepts a connection now
    Unreachable, // no entry can: missing or stale sockets, refused ports, malformed text
    Unknown,     // an entry this check cannot try (a host name, autolaunch:, another transport)
};

// Tries each entry of a D-Bus address ("transport:key=value,...;..."). Only connects: it
// neither authenticates nor waits for the bus to answer, and a TCP attempt gives up quickly.
Reach reachability(std::string_view address);

// The value DBUS_SESSION_BUS_ADDRESS should have, or nothing to leave it as it is. `current`
// is the variable's value (null when unset), `runtimeDirectory` is $XDG_RUNTIME_DIR (or null).
std::optional<std::string> settledAddress(const char* current, const char* runtimeDirectory);

// Applies settledAddress to this process's environment. Call before any thread starts.
void settleEnvironment();

} // namespace quillmar::SessionBus
