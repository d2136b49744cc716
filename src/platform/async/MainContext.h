#pragma once

// The main context: fire-and-forget starts, posted callables and awaitable sleeps on the
// default GLib main context.

#include "platform/async/Task.h"

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>

#include <glib.h>

namespace quillmar {

// Starts a task on the next turn of the main context; the frame keeps itself alive until
// the body has ended. The caller returns at once.
void spawn(Task<void> task, int priority = G_PRIORITY_DEFAULT);

// Runs a callable once on the next turn of the main context.
void postToMainContext(std::function<void()> function, int priority = G_PRIORITY_DEFAULT);
// Runs a callable once on the main context, `delay` from now.
void postToMainContextAfter(std::chrono::milliseconds delay, std::function<void()> function);

// Shared state between an awaiting coroutine and the main-context callback that wakes it.
// The callback holds this, never the frame: if the frame is destroyed first, the awaiter
// clears `waiting` and the late callback resumes nothing.
struct ResumeToken {
    std::coroutine_handle<> waiting;

    void resume()
    {
        if (auto handle = std::exchange(waiting, {}))
            handle.resume();
    }
};

// Awaitable pause of the given length; resumes on the main context.
class SleepAwaitable {
public:
    explicit SleepAwaitable(std::chrono::milliseconds duration) : m_duration(duration) { }
    SleepAwaitable(SleepAwaitable&&) = default;
    ~SleepAwaitable();

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle);
    void await_resume() const noexcept { }

private:
    std::chrono::milliseconds m_duration;
    std::shared_ptr<ResumeToken> m_token;
    guint m_source = 0;
};

inline SleepAwaitable sleepFor(std::chrono::milliseconds duration) { return SleepAwaitable { duration }; }

// Seconds on CLOCK_BOOTTIME: a clock that keeps counting while the machine sleeps.
std::chrono::nanoseconds bootTimeNow();

// A pause measured on CLOCK_BOOTTIME: time the machine spends suspended counts, so a pause
// that ran out during a suspend ends shortly after the machine wakes.
Task<void> sleepOnBootClock(std::chrono::milliseconds duration);

} // namespace quillmar
