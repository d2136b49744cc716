#pragma once

// When the updater last asked the feed, kept in a small file in the user's state folder, so that
// the scheduled check runs at most once a day across launches.

#include <chrono>
#include <filesystem>
#include <optional>

namespace quillmar {

class UpdateCheckRecord {
public:
    using Clock = std::chrono::system_clock;

    explicit UpdateCheckRecord(std::filesystem::path file) : m_file(std::move(file)) { }

    // The recorded time; nothing when there is none or the file holds something else.
    std::optional<Clock::time_point> lastCheck() const;
    // Records the time, creating the folder when needed. A failure to write is not reported:
    // at worst the next launch checks once more.
    void remember(Clock::time_point when) const;

    // Whether a scheduled check is due: never checked, the interval has passed, or the recorded
    // time lies in the future (the clock was set back), which would otherwise hold checks off.
    bool isDue(Clock::time_point now, Clock::duration interval) const;

    const std::filesystem::path& file() const { return m_file; }

private:
    std::filesystem::path m_file;
};

} // namespace quillmar
