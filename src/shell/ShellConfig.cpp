#include "shell/ShellConfig.h"

#include <charconv>
#include <cstdlib>

namespace quillmar {

std::optional<std::int64_t> parseDecimalInteger(const std::string& text)
{
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    // Parse the digits with the sign attached, so that the most negative value fits too.
    std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size())
        return std::nullopt;
    return value;
}

ShellConfig ShellConfig::fromEnvironment(const Lookup& lookup)
{
    ShellConfig config;
    if (auto value = lookup("QUILLMAR_PORT")) {
        // A number that is no usable TCP port (0, negative, above 65535) can form neither the
        // page address nor a probe: treat it like text that does not parse.
        if (auto parsed = parseDecimalInteger(*value); parsed && *parsed >= 1 && *parsed <= 65535)
            config.port = *parsed;
    }
    if (auto fakePort = lookup("QUILLMAR_FAKE_PORT"); fakePort && !fakePort->empty())
        config.extraArguments = { "--fake-port", *fakePort, "--only-fake", "--no-caffeinate" };
    config.updatesOff = lookup("QUILLMAR_NO_UPDATES").has_value();
    return config;
}

ShellConfig ShellConfig::fromProcessEnvironment()
{
    return fromEnvironment([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value)
            return std::nullopt;
        return std::string(value);
    });
}

} // namespace quillmar
