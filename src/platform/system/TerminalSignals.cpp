/*
 * Turns termination signals into main loop events: a blocked signal stays pending until the
 * signalfd is read, so the handler runs as ordinary code, free of the limits on signal handlers.
 */
#include "platform/system/TerminalSignals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <glib-unix.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace quillmar::TerminalSignals {
namespace {

sigset_t terminalSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

struct Watch {
    int fd;
    std::function<void(int)> handler;
};

gboolean readSignals(int fd, GIOCondition, gpointer data)
{
    auto* watch = static_cast<Watch*>(data);
    signalfd_siginfo info;
    // Drains the descriptor until the non-blocking read finds nothing, so different pending
    // signals are handled in one wake-up.
    while (read(fd, &info, sizeof info) == sizeof info)
        watch->handler(static_cast<int>(info.ssi_signo));
    return G_SOURCE_CONTINUE;
}

} // namespace

void blockBeforeThreads()
{
    sigset_t set = terminalSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

unsigned watch(std::function<void(int)> handler)
{
    sigset_t set = terminalSignals();
    int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "Quillmar: cannot watch for signals: %s\n", std::strerror(errno));
        return 0;
    }
    // Comes after the signalfd is made, so that a failure above adds no block without a reader.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto* state = new Watch { fd, std::move(handler) };
    // The source owns the state: removing it closes the descriptor and frees the handler.
    return g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, G_IO_IN, readSignals, state, [](gpointer data) {
        auto* watch = static_cast<Watch*>(data);
        close(watch->fd);
        delete watch;
    });
}

} // namespace quillmar::TerminalSignals
