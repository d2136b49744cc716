#include "app/TerminalSignalExit.h"

#include "platform/system/TerminalSignals.h"

#include <csignal>
#include <cstdlib>

#include <glib-unix.h>

namespace quillmar::TerminalSignalExit {

namespace {

// The signals that end the application in order, in the order they are set up.
constexpr int caughtSignals[] = { SIGTERM, SIGINT, SIGHUP };

} // namespace

std::vector<unsigned> install(std::function<void()> stop)
{
    auto stopAndExit = [stop = std::move(stop)](int) {
        if (stop)
            stop();
        std::exit(0);
    };
    std::vector<unsigned> sources;
    // Normally the signals stay blocked and come through the watch. A thread that started
    // before they were blocked can still take one; the handler brings it to the main context.
    sources.push_back(TerminalSignals::watch(stopAndExit));
    for (int signalNumber : caughtSignals) {
        auto* handler = new std::function<void(int)>(stopAndExit);
        unsigned source = g_unix_signal_add_full(G_PRIORITY_DEFAULT, signalNumber,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void(int)>*>(data))(0);
                return G_SOURCE_REMOVE;
            },
            handler, [](gpointer data) { delete static_cast<std::function<void(int)>*>(data); });
        sources.push_back(source);
    }
    return sources;
}

} // namespace quillmar::TerminalSignalExit
