#pragma once

// The page's messages on the "quillmar" channel, read into what the application should do.
// Everything malformed, foreign or unknown comes out as Ignore: the page gets no answer.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar {

struct UrlParts;

struct PageMessage {
    enum class Action { Ignore, CheckUpdates, ApplyCommandStates };

    Action action = Action::Ignore;
    nlohmann::json list; // the command-state report, for ApplyCommandStates

    // `documentUrl` is the address of the posting view's top-level document, absent when the
    // view has none; the origin rule looks at it, never at the frame that posted.
    static PageMessage read(std::string_view handlerName, const std::optional<std::string>& documentUrl,
        const nlohmann::json& body, const UrlParts& relayOrigin);

    // A value the page posted, as the JSON text the web engine makes of it; nothing when the
    // text is not JSON or nests deeper than `maxDepth` arrays and objects. No message comes
    // near that depth, and copying or comparing a JSON value recurses once per level: a
    // hostile page could exhaust the stack with a deep enough one.
    static constexpr std::size_t maxDepth = 64;
    static std::optional<nlohmann::json> parseBody(std::string_view text);
};

inline constexpr std::string_view pageMessageChannel = "quillmar";

} // namespace quillmar
