#pragma once

// Whether the page is loaded again after its web process ended unexpectedly. A crash now and
// then is answered with a reload; a page whose process crashes again and again (at every load,
// say) would be reloaded for ever, so after the third crash within a minute it is not.

#include <chrono>
#include <deque>

namespace quillmar {

class WebProcessCrashes {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t limit = 3;
    static constexpr std::chrono::seconds period { 60 };

    // Notes a crash at `when` (not earlier than the one before). True: load the page again;
    // false: this is the `limit`th crash within `period`, stop reloading.
    bool reloadAfterCrash(Clock::time_point when);

    // Forgets the crashes so far: the user asked for the page again.
    void forget() { m_recent.clear(); }

private:
    std::deque<Clock::time_point> m_recent; // within the period before the last one
};

} // namespace quillmar
