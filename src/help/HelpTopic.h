#pragma once

#include <string>

namespace quillmar {

// One topic of the web interface's help file, as written there.
struct HelpTopic {
    std::string title;
    std::string text;
    std::string keywords;

    bool operator==(const HelpTopic&) const = default;
};

} // namespace quillmar
