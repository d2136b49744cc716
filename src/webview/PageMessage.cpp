/*
 * Turns what a page posts into one of the actions the application knows. parseBody makes a JSON
 * value of the posted text, and read checks such a value together with its channel and document
 * address, giving Ignore at the first check that fails. Neither keeps any state.
 */
#include "webview/PageMessage.h"

#include "webview/UrlParts.h"

#include <algorithm>

namespace quillmar {

PageMessage PageMessage::read(std::string_view handlerName, const std::optional<std::string>& documentUrl,
    const nlohmann::json& body, const UrlParts& relayOrigin)
{
    PageMessage ignored;
    if (handlerName != pageMessageChannel)
        return ignored;
    if (!documentUrl || !isSameOrigin(relayOrigin, *documentUrl))
        return ignored;
    if (!body.is_object())
        return ignored;
    auto type = body.find("type");
    if (type == body.end() || !type->is_string())
        return ignored;

    const auto& name = type->get_ref<const std::string&>();
    if (name == "checkUpdates")
        return { Action::CheckUpdates, {} };
    if (name == "commands") {
        auto list = body.find("list");
        if (list == body.end() || !list->is_array())
            return ignored;
        // One element that is not an object drops the whole report; an empty list passes.
        if (!std::all_of(list->begin(), list->end(), [](const nlohmann::json& element) { return element.is_object(); }))
            return ignored;
        return { Action::ApplyCommandStates, *list };
    }
    return ignored;
}

std::optional<nlohmann::json> PageMessage::parseBody(std::string_view text)
{
    // The depth is measured on the text, before the parser builds anything.
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            // Brackets inside a string are text and add no depth.
            inString = true;
        } else if (c == '[' || c == '{') {
            // With 64 brackets open the scan goes on; a 65th ends it.
            if (++depth > maxDepth)
                return std::nullopt;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Without the test for zero, a stray closing bracket would wrap the unsigned depth;
            // the parser refuses such text below.
            --depth;
        }
    }
    auto body = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded())
        return std::nullopt;
    return body;
}

} // namespace quillmar
