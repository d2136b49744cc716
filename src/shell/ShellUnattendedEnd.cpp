// The end of a process that can no longer ask the user: the print decides what becomes of
// the relay.

#include "shell/Shell.h"

#include "relay/Relay.h"

namespace quillmar {

void Shell::stopOwnRelayUnlessPrinting(const std::string& event)
{
    if (m_relay && m_relay->isRunning() && Relay::isPrintingNow(port())) {
        // Stopping it would cancel the print with no one there to have asked for that. The
        // relay runs on without us; the next start finds it and offers to use it.
        m_relay->writeToLog("--- Quillmar app " + event + " " + Relay::logTimestamp()
            + ": a print is running, so the relay was left running; the next start of Quillmar offers to use it");
        m_relay = nullptr;
        return;
    }
    stopOwnRelay();
}

} // namespace quillmar
