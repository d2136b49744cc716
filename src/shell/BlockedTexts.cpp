/*
 * Turns each reason the window cannot show the relay's page into a title, a detail text and the
 * flag that offers attaching. The functions keep no state and insert their arguments unaltered, so
 * callers pass text that already reads well. In noAnswer and relayStopped the logSummary parameter
 * hides the function of that name, so that paragraph is built before the call.
 */
#include "shell/BlockedTexts.h"

#include "relay/Relay.h"

namespace quillmar::BlockedTexts {

namespace {
// Begins with a comma because it continues the sentence right after the port number.
constexpr const char* startedElsewhere =
    ", started outside this app: by Quillmar.command, or left running by an earlier Quillmar. "
    "Only one relay can own the printer's USB link.\n\n"
    "Stop that relay and click Try Again: if it runs in a Terminal window, close the window; "
    "if no window shows it, quit python3 (quill_relay.py) in Activity Monitor. "
    "Stopping it turns the hotend and fan off and releases the motors. "
    "Or use that relay here; it keeps running when this app quits.";
}

// The one state with canAttach true, matching the closing offer to use that relay here.
Blocked alreadyRunning(const std::string& version, std::int64_t port)
{
    return { "Quillmar is already running outside this app",
        "A Quillmar relay (" + version + ") is already on port " + std::to_string(port) + startedElsewhere, true };
}

// The reason lands in parentheses inside a sentence, so it should be a fragment without a full
// stop.
Blocked portInUse(std::int64_t port, const std::string& reason)
{
    return { "Port " + std::to_string(port) + " is in use",
        "Another program is listening on 127.0.0.1:" + std::to_string(port) + ", the port Quillmar's relay needs ("
            + reason + "). Quit that program and click Try Again.",
        false };
}

Blocked incomplete()
{
    return { "Quillmar is incomplete", "The app bundle has no Resources folder.", false };
}

Blocked cannotStart(const std::string& errorDescription)
{
    return { "Quillmar could not start its relay",
        errorDescription + "\n\nThe relay runs with " + Relay::interpreterPath + ".", false };
}

Blocked noAnswer(std::int64_t port, const std::string& logSummary, std::chrono::seconds answerTimeLimit)
{
    // Only exactly 1 takes the singular: 1 gives "1 second", 0 gives "0 seconds".
    const auto seconds = answerTimeLimit.count();
    return { "Quillmar's relay did not answer",
        "It started but did not answer on port " + std::to_string(port) + " within " + std::to_string(seconds)
            + (seconds == 1 ? " second" : " seconds") + ".\n\n" + logSummary,
        false };
}

Blocked relayStopped(std::int32_t status, const std::string& logSummary)
{
    return { "Quillmar's relay stopped",
        "The relay that talks to the printer exited (status " + std::to_string(status)
            + "). A print it was sending has stopped.\n\n" + logSummary,
        false };
}

// The count and period are fixed wording, so they must change together with the limit that leads
// here.
Blocked pageKeepsFailing()
{
    return { "The page keeps failing",
        "The part of Quillmar that shows the printer's page stopped unexpectedly three times within a minute, "
        "so Quillmar no longer reloads it on its own. The relay keeps running, and so does a print it is sending.\n\n"
        "Click Reload to show the page again.",
        false };
}

std::string logSummary(const std::string& logPath, const std::string& tail)
{
    // An empty tail can mean an unreadable log as well as an empty one, so only its path is given
    // then.
    if (!tail.empty())
        return "Last lines of " + logPath + ":\n" + tail;
    return "Its log: " + logPath;
}

} // namespace quillmar::BlockedTexts
