#pragma once

#include <functional>

namespace quillmar {

// SIGTERM, SIGINT and SIGHUP are kept blocked in every thread and read from a signalfd on the
// main context. Processes inherit a blocked signal mask, so the helpers the web engine spawns
// with it (its sandbox, the bus proxy, the web and network processes) are no longer killed by
// a Ctrl+C or a closed terminal, which reach the terminal's whole process group: the engine
// treats a helper that dies during its launch as fatal. The helpers end when the application
// does. Processes the application launches itself reset the mask (see ChildProcess).
namespace TerminalSignals {

// Call first thing in main, before any thread starts: threads inherit the mask of their creator.
void blockBeforeThreads();

// Blocks the signals in the calling thread as well and calls `handler` with the signal's number
// on the default main context for each one that arrives while blocked. Returns the GLib source
// id, or 0 when no signalfd could be made (the signals are then left unblocked here).
unsigned watch(std::function<void(int signalNumber)> handler);

} // namespace TerminalSignals
} // namespace quillmar
