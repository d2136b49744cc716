#pragma once

// The Shell's settings from the environment, read once when the Shell is created.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillmar {

struct ShellConfig {
    static constexpr std::int64_t defaultPort = 48852;
    static constexpr std::chrono::seconds defaultRelayAnswerTimeLimit { 15 };

    std::int64_t port = defaultPort;
    std::vector<std::string> extraArguments;
    // QUILLMAR_NO_UPDATES is set, to any value.
    bool updatesOff = false;
    // How long the relay this Shell launches has to answer before the window says it did not.
    // Not from the environment: only tests shorten it.
    std::chrono::seconds relayAnswerTimeLimit = defaultRelayAnswerTimeLimit;

    using Lookup = std::function<std::optional<std::string>(const char* name)>;
    // QUILLMAR_PORT, QUILLMAR_FAKE_PORT and QUILLMAR_NO_UPDATES, through the given lookup.
    static ShellConfig fromEnvironment(const Lookup& lookup);
    // The same, from the process environment.
    static ShellConfig fromProcessEnvironment();
};

// An optional sign and decimal digits, nothing else, fitting a signed 64-bit integer.
std::optional<std::int64_t> parseDecimalInteger(const std::string& text);

} // namespace quillmar
