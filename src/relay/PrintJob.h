#pragma once

#include <string>

namespace quillmar {

// The print job a relay reports in /api/status: its state ("idle", "printing", "paused",
// "finished", "cancelled", "error", or whatever else the relay says) and the file it prints.
struct PrintJob {
    std::string state;
    // Empty when the relay names no file.
    std::string file;

    // A print is under way: the heaters may be hot and the printer must not lose its host.
    bool isRunning() const { return state == "printing" || state == "paused"; }
    bool operator==(const PrintJob&) const = default;
};

} // namespace quillmar
