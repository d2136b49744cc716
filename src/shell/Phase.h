#pragma once

#include <string>
#include <variant>

namespace quillmar {

// What the window shows: the start sequence under way, the relay's page, or why not.
struct Starting {
    bool operator==(const Starting&) const = default;
};
struct Running {
    std::string url;
    bool operator==(const Running&) const = default;
};
struct Blocked {
    std::string title;
    std::string detail;
    bool canAttach = false;
    bool operator==(const Blocked&) const = default;
};

using Phase = std::variant<Starting, Running, Blocked>;

} // namespace quillmar
