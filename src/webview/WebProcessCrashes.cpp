/*
 * Keeps the recent crash times and allows a reload while fewer than three remain.
 */
#include "webview/WebProcessCrashes.h"

namespace quillmar {

bool WebProcessCrashes::reloadAfterCrash(Clock::time_point when)
{
    while (!m_recent.empty() && when - m_recent.front() >= period)
        m_recent.pop_front();
    m_recent.push_back(when);
    return m_recent.size() < limit;
}

} // namespace quillmar
