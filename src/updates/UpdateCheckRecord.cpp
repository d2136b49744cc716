#include "updates/UpdateCheckRecord.h"

#include <glib.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

namespace quillmar {

std::optional<UpdateCheckRecord::Clock::time_point> UpdateCheckRecord::lastCheck() const
{
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(m_file.c_str(), &contents, &length, nullptr))
        return std::nullopt;
    std::string text(contents, length);
    g_free(contents);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    std::int64_t seconds = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    // Beyond the clock's range (some 292 years either side of 1970 in nanoseconds) it is no time.
    constexpr std::int64_t limit = 100'000'000'000;
    if (seconds < -limit || seconds > limit)
        return std::nullopt;
    return Clock::time_point(std::chrono::seconds(seconds));
}

void UpdateCheckRecord::remember(Clock::time_point when) const
{
    std::error_code error;
    std::filesystem::create_directories(m_file.parent_path(), error);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    std::string text = std::to_string(seconds) + "\n";
    // Written to a temporary file and renamed: a crash leaves the old time or the new one.
    g_file_set_contents(m_file.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr);
}

bool UpdateCheckRecord::isDue(Clock::time_point now, Clock::duration interval) const
{
    auto last = lastCheck();
    if (!last || *last > now)
        return true;
    return now - *last >= interval;
}

} // namespace quillmar
