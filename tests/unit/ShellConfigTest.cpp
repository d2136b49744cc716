/*
 * Checks how ShellConfig is read from environment variables, what state a new Shell starts in and
 * when it announces a phase change. The environment is a map behind a lookup function, so the
 * variables of the test process play no part. The Shell tests build on such a config and assign
 * phases through ShellTestAccess.
 */
#include "shell/Shell.h"
#include "support/ShellTestAccess.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <map>

using namespace quillmar;

namespace {

ShellConfig configFrom(const std::map<std::string, std::string>& environment)
{
    // A name not in the map yields nullopt and a variable set to "" yields an empty string, so
    // tests can tell unset from empty.
    return ShellConfig::fromEnvironment([&](const char* name) -> std::optional<std::string> {
        auto found = environment.find(name);
        if (found == environment.end())
            return std::nullopt;
        return found->second;
    });
}

struct PortCase {
    const char* label;
    std::optional<std::string> value;
    std::int64_t port;
};

TEST(ShellConfig, PortFromTheEnvironment)
{
    // The whole value must be an optional sign followed by digits. Nothing is salvaged from a bad
    // one: "50123a" gives the default 48852, not 50123. A number that parses must then lie between
    // 1 and 65535, or the default applies again.
    const PortCase cases[] = {
        { "absent", std::nullopt, 48852 },
        { "empty", "", 48852 },
        { "digits", "50123", 50123 },
        { "plus and digits", "+50124", 50124 },
        { "leading zeros", "0008080", 8080 },
        { "space before", " 50123", 48852 },
        { "space after", "50123 ", 48852 },
        { "letter after", "50123a", 48852 },
        { "plus alone", "+", 48852 },
        { "minus alone", "-", 48852 },
        { "two signs", "+-5", 48852 },
        { "twenty nines", "99999999999999999999", 48852 },
        { "hexadecimal", "0x50", 48852 },
        // Parses, but is no usable TCP port.
        { "zero", "0", 48852 },
        { "negative", "-5", 48852 },
        { "above the range", "65536", 48852 },
        { "highest port", "65535", 65535 },
        { "lowest port", "1", 1 },
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> environment;
        if (c.value)
            environment["QUILLMAR_PORT"] = *c.value;
        EXPECT_EQ(configFrom(environment).port, c.port) << c.label;
    }
}

TEST(ShellConfig, DecimalParsingTakesSignsAndTheFull64BitRange)
{
    EXPECT_EQ(parseDecimalInteger("-5"), -5);
    EXPECT_EQ(parseDecimalInteger("+0"), 0);
    EXPECT_EQ(parseDecimalInteger("9223372036854775807"), INT64_MAX);
    // The magnitude here is one more than INT64_MAX, so a parser that built the positive number
    // first and negated it afterwards would overflow.
    EXPECT_EQ(parseDecimalInteger("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parseDecimalInteger("9223372036854775808"), std::nullopt);
    EXPECT_EQ(parseDecimalInteger("١٢"), std::nullopt) << "only ASCII digits count";
}

TEST(ShellConfig, FakePortGivesExactlyTheFourExtraArguments)
{
    EXPECT_TRUE(configFrom({}).extraArguments.empty());
    EXPECT_TRUE(configFrom({ { "QUILLMAR_FAKE_PORT", "" } }).extraArguments.empty());
    // The value is passed on unchanged as one argument: its spaces are kept, and "--port" is not
    // taken for an option.
    for (std::string value : { " Simulated printer ", "/dev/ttyFAKE0", "--port" }) {
        EXPECT_EQ(configFrom({ { "QUILLMAR_FAKE_PORT", value } }).extraArguments,
            (std::vector<std::string> { "--fake-port", value, "--only-fake", "--no-caffeinate" }));
    }
    // The two variables do not influence each other.
    auto both = configFrom({ { "QUILLMAR_FAKE_PORT", "50000" }, { "QUILLMAR_PORT", "50001" } });
    EXPECT_EQ(both.port, 50001);
    EXPECT_EQ(both.extraArguments.at(1), "50000");
}

TEST(Shell, StartsWithTheInitialValues)
{
    auto shell = Shell::create(configFrom({}), {});
    EXPECT_TRUE(std::holds_alternative<Starting>(shell->phase()));
    EXPECT_EQ(shell->port(), 48852);
    EXPECT_TRUE(shell->extraArguments().empty());
    EXPECT_EQ(shell->relay(), nullptr);
    EXPECT_EQ(shell->pageView(), nullptr);
    EXPECT_TRUE(shell->commands().state().empty());
    // The address is available while relay() is still null, so it comes from the configured port.
    // "+8123" appearing as 8123 shows that the parsed number is used and not the text.
    EXPECT_EQ(shell->relayURL(), "http://127.0.0.1:48852/");
    EXPECT_EQ(Shell::create(configFrom({ { "QUILLMAR_PORT", "+8123" } }), {})->relayURL(), "http://127.0.0.1:8123/");
}

TEST(Shell, EveryPhaseAssignmentNotifiesAndNothingElseDoes)
{
    auto shell = Shell::create(configFrom({}), {});
    int notifications = 0;
    auto subscription = shell->phaseChanged().subscribe([&] { ++notifications; });

    ShellTestAccess::setPhase(*shell, Starting {});
    EXPECT_EQ(notifications, 1) << "assigning the same phase notifies too";
    ShellTestAccess::setPhase(*shell, Blocked { "t", "d", false });
    // Equal to the phase just set, yet counted: one notification from before plus these two makes
    // 3.
    ShellTestAccess::setPhase(*shell, Blocked { "t", "d", false });
    EXPECT_EQ(notifications, 3);

    // Other changes come without a notification.
    shell->setPageView({});
    shell->applyCommandStates(nlohmann::json::array());
    EXPECT_EQ(notifications, 3);

    // Dropping the subscription object is what unsubscribes, so it has to be kept for as long as
    // notifications are wanted.
    subscription.reset();
    ShellTestAccess::setPhase(*shell, Starting {});
    EXPECT_EQ(notifications, 3) << "a dropped subscription hears nothing";
}

} // namespace
