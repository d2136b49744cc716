#pragma once

// A child process watched through a pidfd.
//
// The pidfd makes signalling safe: once the child is reaped, the kernel refuses to signal it
// instead of hitting whatever process later reuses its pid. The exit is noticed by a watch on
// the main context, and every child is reaped exactly once: by that watch, or by waitForExit.
// Dropping a ChildProcess before its end leaves the watch in place, so the child is still
// reaped, silently, when it ends.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quillmar {

struct SpawnOptions {
    // Run as given; never searched for in PATH.
    std::string executable;
    // The arguments after argv[0]; argv[0] is the executable path.
    std::vector<std::string> arguments;
    std::filesystem::path workingDirectory;
    // Becomes both standard output and standard error. Standard input is the null device.
    // No other descriptor reaches the child.
    int outputFd = -1;
    // Puts the child into a process group of its own, so that signals meant for this
    // process's terminal (Ctrl+C, the SIGHUP of a closed terminal) do not reach it.
    bool ownProcessGroup = false;
};

class ChildProcess {
public:
    struct SpawnResult {
        std::unique_ptr<ChildProcess> process;
        // The system's description of why the child could not be started (when process is null).
        std::string error;
    };
    static SpawnResult spawn(const SpawnOptions& options);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const;

    // Called once on the main context with the exit code, or the signal number of a signal
    // death, when the watch reaps the child. Never called after this object is gone.
    void setExitHandler(std::function<void(std::int32_t status)> handler);

    // True once the child has ended (reaped or not).
    bool hasEnded() const;

    // Sends a signal unless the child was already reaped. False when nothing was sent.
    bool sendSignal(int signal);

    // Blocks until the child ends or the timeout has passed, whichever comes first, returning
    // as soon as it ends. The timeout counts on the boot-time clock, which the user cannot step:
    // setting the wall clock back never makes this wait longer. Reaps the child and returns
    // true if it ended; the exit handler is not called for a child reaped here.
    bool waitForExit(std::chrono::milliseconds timeout);

    // The exit status once reaped.
    std::optional<std::int32_t> exitStatus() const;

    struct State;

private:
    explicit ChildProcess(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

} // namespace quillmar
