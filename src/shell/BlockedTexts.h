#pragma once

// The title, detail and attach offer of every blocked state, word for word.

#include "shell/Phase.h"
#include "shell/ShellConfig.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace quillmar::BlockedTexts {

Blocked alreadyRunning(const std::string& version, std::int64_t port);
Blocked portInUse(std::int64_t port, const std::string& reason);
Blocked incomplete();
Blocked cannotStart(const std::string& errorDescription);
Blocked noAnswer(std::int64_t port, const std::string& logSummary,
    std::chrono::seconds answerTimeLimit = ShellConfig::defaultRelayAnswerTimeLimit);
Blocked relayStopped(std::int32_t status, const std::string& logSummary);
// Not a phase: the screen in place of the page once its web process has crashed too often.
Blocked pageKeepsFailing();

// The relay-log paragraph: the last lines of the log at `logPath`, or where it lies.
std::string logSummary(const std::string& logPath, const std::string& tail);

} // namespace quillmar::BlockedTexts
