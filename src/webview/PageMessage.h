#pragma once

// The page's messages on the "quillmar" channel, read into what the application should do.
// Everything malformed, foreign or unknown comes out as Ignore: the page gets no answer.

#include <nlohmann/json.hpp>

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
};

inline constexpr std::string_view pageMessageChannel = "quillmar";

} // namespace quillmar
