#pragma once

// SIGTERM, SIGINT and SIGHUP end the application in order: `stop` runs on the main context
// (the window goes at once, the own relay is stopped, its print cancelled and the printer made
// safe), then the process exits with status 0.

#include <functional>
#include <vector>

namespace quillmar::TerminalSignalExit {

// Once, at start-up. Returns the GLib sources that watch the signals.
std::vector<unsigned> install(std::function<void()> stop);

} // namespace quillmar::TerminalSignalExit
