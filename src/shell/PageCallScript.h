#pragma once

// The scripts that call into the page's window.__quillmar: built from a command id or a help
// title that the page itself (or a file beside it) supplied, so each is checked or escaped
// such that the page receives one call with exactly that value.

#include <optional>
#include <string>

namespace quillmar {

struct PageCallScript {
    // window.__quillmar.run('ID'), or nothing when the id holds anything other than letters
    // and numbers of any script and ".".
    static std::optional<std::string> run(const std::string& id);
    // window.__quillmar.showHelp(TITLE) with the title as a JSON string literal, or nothing
    // when the title is not valid UTF-8.
    static std::optional<std::string> showHelp(const std::string& title);
    // The form in which a script is handed to the page: an expression whose value is
    // undefined, so that no result has to be carried back.
    static std::string asStatement(const std::string& script);
};

} // namespace quillmar
