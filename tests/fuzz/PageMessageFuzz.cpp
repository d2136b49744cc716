// The page's messages: the posted body (as the web view hands it over, JSON text) read into an
// action, and the command report read into the command-state table. Input: the address of the
// posting document on the first line, then the body.

#include "commands/CommandStore.h"
#include "fuzz/FuzzCheck.h"
#include "webview/PageMessage.h"
#include "webview/UrlParts.h"

#include <nlohmann/json.hpp>

using namespace quillmar;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    auto [documentUrl, text] = fuzz::firstLineAndRest(data, size);
    auto parsed = PageMessage::parseBody(text);
    if (!parsed)
        return 0;
    const nlohmann::json& body = *parsed;
    static const UrlParts relay = UrlParts::parse("http://127.0.0.1:48852/");

    PageMessage message = PageMessage::read(pageMessageChannel, std::string(documentUrl), body, relay);
    const bool ours = isSameOrigin(relay, documentUrl);
    if (!ours)
        FUZZ_CHECK(message.action == PageMessage::Action::Ignore, "a foreign page's message was obeyed");
    FUZZ_CHECK(PageMessage::read("quillmar2", std::string(documentUrl), body, relay).action == PageMessage::Action::Ignore);
    FUZZ_CHECK(PageMessage::read(pageMessageChannel, std::nullopt, body, relay).action == PageMessage::Action::Ignore);

    switch (message.action) {
    case PageMessage::Action::Ignore:
        break;
    case PageMessage::Action::CheckUpdates:
        FUZZ_CHECK(body["type"] == "checkUpdates");
        break;
    case PageMessage::Action::ApplyCommandStates:
        FUZZ_CHECK(body["type"] == "commands" && message.list == body["list"]);
        break;
    }

    // The report rules, whatever the list holds (also when the page sent it some other way).
    const nlohmann::json& list = message.action == PageMessage::Action::ApplyCommandStates ? message.list : body;
    CommandStore::StateTable table = CommandStore::tableFromReport(list);
    if (!list.is_array()) {
        FUZZ_CHECK(table.empty());
        return 0;
    }
    // Each id's state is the one its last element gives, field by field.
    std::size_t ids = 0;
    for (auto element = list.rbegin(); element != list.rend(); ++element) {
        if (!element->is_object() || !element->contains("id") || !(*element)["id"].is_string())
            continue;
        const auto& id = (*element)["id"].get_ref<const std::string&>();
        auto found = table.find(id);
        FUZZ_CHECK(found != table.end(), "the id \"%s\" is missing", id.c_str());
        if (&*element != &*std::find_if(list.rbegin(), list.rend(), [&](const nlohmann::json& e) {
                return e.is_object() && e.contains("id") && e["id"] == id;
            }))
            continue;
        ++ids;
        const CommandState& state = found->second;
        auto field = [&](const char* key) -> const nlohmann::json* {
            auto value = element->find(key);
            return value == element->end() ? nullptr : &*value;
        };
        auto enabled = field("enabled");
        FUZZ_CHECK(state.enabled == (enabled && enabled->is_boolean() && enabled->get<bool>()));
        auto checked = field("checked");
        FUZZ_CHECK(state.checked == (checked && checked->is_boolean() ? std::optional<bool>(checked->get<bool>()) : std::nullopt));
        auto title = field("title");
        FUZZ_CHECK(state.title == (title && title->is_string() ? std::optional<std::string>(title->get<std::string>()) : std::nullopt));
    }
    FUZZ_CHECK(ids == table.size(), "the table holds ids that the report does not name");
    return 0;
}
