/*
 * Checks how messages posted by the page are read and filtered before the program acts on them.
 * PageMessage::parseBody turns posted text into JSON and refuses text that is malformed or nested
 * too deeply. PageMessage::read then checks the handler name, the address of the sending document
 * and the shape of the body, and returns an action to take. Whatever fails a check comes back as
 * Ignore, not as an error.
 */
#include "webview/PageMessage.h"
#include "webview/UrlParts.h"

#include <gtest/gtest.h>

using namespace quillmar;
using nlohmann::json;

namespace {

const UrlParts relay = UrlParts::parse("http://127.0.0.1:48852/");
const std::string relayPage = "http://127.0.0.1:48852/index.html";

struct DroppedCase {
    const char* label;
    std::string handler;
    std::optional<std::string> documentUrl;
    // A braced list of pairs that start with a string becomes a JSON object, so the rows that need
    // an array have to say json::array.
    json body;
};

TEST(PageMessage, DropsEveryMalformedOrForeignMessage)
{
    // Each row spoils one thing in an otherwise acceptable message, so a failing label points at
    // the check concerned. Names and types are compared with case: "Quillmar" and "CheckUpdates"
    // are both dropped. One element that is not an object spoils the whole list, even after a good
    // one.
    const DroppedCase cases[] = {
        { "other handler name", "Quillmar", relayPage, { { "type", "checkUpdates" } } },
        { "empty handler name", "", relayPage, { { "type", "checkUpdates" } } },
        { "no document", "quillmar", std::nullopt, { { "type", "checkUpdates" } } },
        { "foreign document", "quillmar", "http://example.com/", { { "type", "checkUpdates" } } },
        { "relay host as localhost", "quillmar", "http://localhost:48852/", { { "type", "checkUpdates" } } },
        { "relay without port", "quillmar", "http://127.0.0.1/", { { "type", "checkUpdates" } } },
        { "data document", "quillmar", "data:text/html,x", { { "type", "checkUpdates" } } },
        { "body is a string", "quillmar", relayPage, "checkUpdates" },
        { "body is a number", "quillmar", relayPage, 7 },
        { "body is an array", "quillmar", relayPage, json::array({ { { "type", "checkUpdates" } } }) },
        { "body is null", "quillmar", relayPage, nullptr },
        { "no type", "quillmar", relayPage, { { "list", json::array() } } },
        { "numeric type", "quillmar", relayPage, { { "type", 1 } } },
        { "type in other case", "quillmar", relayPage, { { "type", "CheckUpdates" } } },
        { "commands in other case", "quillmar", relayPage, { { "type", "Commands" }, { "list", json::array() } } },
        { "unknown type", "quillmar", relayPage, { { "type", "print" } } },
        { "commands without list", "quillmar", relayPage, { { "type", "commands" } } },
        { "list is an object", "quillmar", relayPage, { { "type", "commands" }, { "list", { { "id", "a" } } } } },
        { "list is a string", "quillmar", relayPage, { { "type", "commands" }, { "list", "[]" } } },
        { "list is null", "quillmar", relayPage, { { "type", "commands" }, { "list", nullptr } } },
        { "list holds a string", "quillmar", relayPage,
            { { "type", "commands" }, { "list", json::array({ { { "id", "a" } }, "b" }) } } },
        { "list holds an array", "quillmar", relayPage,
            { { "type", "commands" }, { "list", json::array({ json::array() }) } } },
    };
    for (const auto& c : cases) {
        PageMessage message = PageMessage::read(c.handler, c.documentUrl, c.body, relay);
        EXPECT_EQ(message.action, PageMessage::Action::Ignore) << c.label;
    }
}

TEST(PageMessage, CheckUpdatesIgnoresFurtherFields)
{
    // A "list" that is no array would sink a "commands" message, but here it is not looked at.
    PageMessage message = PageMessage::read("quillmar", relayPage,
        { { "type", "checkUpdates" }, { "list", 5 }, { "extra", true } }, relay);
    EXPECT_EQ(message.action, PageMessage::Action::CheckUpdates);
}

TEST(PageMessage, CommandsCarryTheirListAsReceived)
{
    // Elements only have to be objects. An empty one and one with a numeric id pass through
    // unchanged, so whoever applies the list must cope with them.
    json list = json::array({ { { "id", "file.open" }, { "enabled", true } }, json::object(), { { "id", 3 } } });
    // The path, query and fragment do not matter for the sender check, only that the page belongs
    // to the relay.
    PageMessage message = PageMessage::read("quillmar", "http://127.0.0.1:48852/sub/page?x#y",
        { { "type", "commands" }, { "list", list } }, relay);
    EXPECT_EQ(message.action, PageMessage::Action::ApplyCommandStates);
    EXPECT_EQ(message.list, list);
}

TEST(PageMessage, PostedTextNestedTooDeeplyIsRefusedBeforeParsing)
{
    auto nested = [](std::size_t depth) {
        return R"({"type":"commands","list":[{"id":"x","title":)" + std::string(depth, '[') + std::string(depth, ']') + "}]}";
    };
    // Three levels are the message's own (object, list, element).
    EXPECT_TRUE(PageMessage::parseBody(nested(PageMessage::maxDepth - 3)));
    // One bracket more makes maxDepth + 1 levels in total, the first depth that is refused; the
    // line above it sits exactly on the limit.
    EXPECT_FALSE(PageMessage::parseBody(nested(PageMessage::maxDepth - 2)));
    // Deep enough to exhaust the stack when the list is copied into the message.
    EXPECT_FALSE(PageMessage::parseBody(nested(200000)));
    // Brackets inside strings are text, escaped quotes included.
    EXPECT_EQ(PageMessage::parseBody(R"({"t":"\"[[[[","u":")" + std::string(100, '{') + "\"}"),
        json({ { "t", "\"[[[[" }, { "u", std::string(100, '{') } }));
    // Cut-off and empty text give an empty result, so callers test the return value and need no
    // exception handling here.
    EXPECT_FALSE(PageMessage::parseBody("{\"type\":"));
    EXPECT_FALSE(PageMessage::parseBody(""));
}

TEST(PageMessage, AnEmptyListIsAReport)
{
    PageMessage message = PageMessage::read("quillmar", relayPage, { { "type", "commands" }, { "list", json::array() } }, relay);
    EXPECT_EQ(message.action, PageMessage::Action::ApplyCommandStates);
    // Both checks are needed, because empty() is also true for a JSON null.
    EXPECT_TRUE(message.list.is_array());
    EXPECT_TRUE(message.list.empty());
}

} // namespace
