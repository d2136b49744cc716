#include "platform/system/ChildProcess.h"

#include "platform/async/MainContext.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
// glibc 2.36 declares these without C linkage for C++ callers.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

extern char** environ;

namespace quillmar {

struct ChildProcess::State {
    pid_t pid = 0;
    int pidfd = -1;
    bool reaped = false;
    std::int32_t status = 0;
    std::function<void(std::int32_t)> onExit;
    GSource* watch = nullptr;

    ~State()
    {
        if (watch) {
            g_source_destroy(watch);
            g_source_unref(watch);
        }
        if (pidfd >= 0)
            close(pidfd);
    }

    // Collects the ended child. Only called once the pidfd has reported the end, so the
    // blocking waitid returns at once.
    void reap()
    {
        siginfo_t info {};
        int result;
        do {
            result = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
        } while (result < 0 && errno == EINTR);
        reaped = true;
        if (result == 0)
            status = info.si_status; // the exit code, or the signal number for CLD_KILLED/CLD_DUMPED
        close(pidfd);
        pidfd = -1;
        if (watch) {
            g_source_destroy(watch);
            g_source_unref(std::exchange(watch, nullptr));
        }
    }

    bool endedWithin(int timeoutMilliseconds) const
    {
        pollfd entry { pidfd, POLLIN, 0 };
        int result = poll(&entry, 1, timeoutMilliseconds);
        return result > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR));
    }
};

namespace {

gboolean onPidfdReadable(gint, GIOCondition, gpointer data)
{
    // A copy: the handler may drop the ChildProcess, and with it another reference to the state.
    std::shared_ptr<ChildProcess::State> state = *static_cast<std::shared_ptr<ChildProcess::State>*>(data);
    if (state->reaped)
        return G_SOURCE_REMOVE;
    if (!state->endedWithin(0))
        return G_SOURCE_CONTINUE;
    state->reap();
    if (auto handler = std::exchange(state->onExit, nullptr))
        handler(state->status);
    return G_SOURCE_REMOVE;
}

std::string systemError(int code) { return g_strerror(code); }

} // namespace

ChildProcess::SpawnResult ChildProcess::spawn(const SpawnOptions& options)
{
    // The output descriptor is moved above 2 so that placing it on 1 and 2 always yields
    // fresh descriptors without close-on-exec, whatever the caller's descriptor number was.
    int output = fcntl(options.outputFd, F_DUPFD_CLOEXEC, 3);
    if (output < 0)
        return { nullptr, systemError(errno) };

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    // Nothing of ours but the three standard streams reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // Signal dispositions ignored by this process (and its blocked mask) would otherwise be
    // inherited, and a child that ignores SIGTERM cannot be stopped in order.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t allSignals;
    sigset_t noSignals;
    sigfillset(&allSignals);
    sigemptyset(&noSignals);
    posix_spawnattr_setsigdefault(&attributes, &allSignals);
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.ownProcessGroup) {
        posix_spawnattr_setpgroup(&attributes, 0); // a new group led by the child
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.executable.c_str()));
    for (const auto& argument : options.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn, not posix_spawnp: the executable path is used as given.
    int result = posix_spawn(&pid, options.executable.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(output);
    if (result != 0)
        return { nullptr, systemError(result) };

    int pidfd = pidfd_open(pid, 0);
    if (pidfd < 0) {
        int error = errno;
        // Without a pidfd the child cannot be supervised safely: end it now.
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        return { nullptr, systemError(error) };
    }

    auto state = std::make_shared<State>();
    state->pid = pid;
    state->pidfd = pidfd;
    state->watch = g_unix_fd_source_new(pidfd, G_IO_IN);
    g_source_set_callback(state->watch, G_SOURCE_FUNC(onPidfdReadable), new std::shared_ptr<State>(state),
        [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
    g_source_attach(state->watch, g_main_context_default());
    return { std::unique_ptr<ChildProcess>(new ChildProcess(std::move(state))), {} };
}

ChildProcess::ChildProcess(std::shared_ptr<State> state) : m_state(std::move(state)) { }

ChildProcess::~ChildProcess()
{
    // The watch (which holds the state) stays until the child is reaped; it just tells nobody.
    m_state->onExit = nullptr;
}

pid_t ChildProcess::pid() const { return m_state->pid; }

void ChildProcess::setExitHandler(std::function<void(std::int32_t)> handler)
{
    m_state->onExit = std::move(handler);
}

bool ChildProcess::hasEnded() const
{
    return m_state->reaped || m_state->endedWithin(0);
}

bool ChildProcess::sendSignal(int signal)
{
    if (m_state->reaped)
        return false;
    return pidfd_send_signal(m_state->pidfd, signal, nullptr, 0) == 0;
}

bool ChildProcess::waitForExit(std::chrono::milliseconds timeout)
{
    using namespace std::chrono;
    const auto deadline = bootTimeNow() + timeout;
    while (!m_state->reaped) {
        auto remaining = ceil<milliseconds>(deadline - bootTimeNow()).count();
        int timeout = static_cast<int>(std::clamp<long long>(remaining, 0, INT_MAX));
        if (m_state->endedWithin(timeout)) {
            m_state->reap();
            m_state->onExit = nullptr;
            break;
        }
        if (timeout == 0)
            return false;
    }
    return true;
}

std::optional<std::int32_t> ChildProcess::exitStatus() const
{
    if (!m_state->reaped)
        return std::nullopt;
    return m_state->status;
}

} // namespace quillmar
