/*
 * Hands work to GLib's default main context as one-shot sources: callables, detached tasks and
 * timers. A source takes a single data pointer, so callables and tokens travel as heap copies that
 * the source's destroy notify deletes, while a spawned coroutine travels as its bare frame
 * address. Sleeping coroutines share a ResumeToken with their timer, and the longer boot-clock
 * pause is built from such sleeps.
 */
#include "platform/async/MainContext.h"

#include <algorithm>
#include <ctime>
#include <exception>

namespace quillmar {

namespace detail {
// An exception_ptr can't be inspected directly, so it is rethrown here to learn its type. The
// catch-all keeps anything from leaving this noexcept function, which would terminate the process.
void reportDetachedTaskException(std::exception_ptr exception) noexcept
{
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& error) {
        g_warning("a background task ended with an exception: %s", error.what());
    } catch (...) {
        g_warning("a background task ended with an unknown exception");
    }
}
} // namespace detail

void postToMainContext(std::function<void()> function, int priority)
{
    auto* heapFunction = new std::function<void()>(std::move(function));
    g_idle_add_full(
        priority,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heapFunction, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void postToMainContextAfter(std::chrono::milliseconds delay, std::function<void()> function)
{
    auto* heapFunction = new std::function<void()>(std::move(function));
    // A negative delay is raised to 0 first; cast straight to guint, -1 would become a wait of
    // about 49 days.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::chrono::milliseconds::rep>(0, delay.count())),
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heapFunction, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void spawn(Task<void> task, int priority)
{
    // release() marks the promise detached, so the frame destroys itself at its final suspend and
    // the source needs no destroy notify. An empty task yields a null handle and starts nothing.
    auto handle = task.release();
    if (!handle)
        return;
    g_idle_add_full(
        priority,
        [](gpointer data) -> gboolean {
            std::coroutine_handle<>::from_address(data).resume();
            return G_SOURCE_REMOVE;
        },
        handle.address(), nullptr);
}

SleepAwaitable::~SleepAwaitable()
{
    // Destroyed while still waiting (the frame went away): the timer must not fire into it.
    if (m_token && m_token->waiting && m_source)
        g_source_remove(m_source);
}

void SleepAwaitable::await_suspend(std::coroutine_handle<> handle)
{
    // The awaiter and the timer each hold the token, so it outlives whichever goes first. resume()
    // empties `waiting` before running the coroutine; an awaiter destroyed during that run
    // therefore leaves the timer alone, and the return value below ends it.
    m_token = std::make_shared<ResumeToken>(ResumeToken { handle });
    auto* token = new std::shared_ptr<ResumeToken>(m_token);
    m_source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(m_duration.count()),
        [](gpointer data) -> gboolean {
            auto token = *static_cast<std::shared_ptr<ResumeToken>*>(data);
            token->resume();
            return G_SOURCE_REMOVE;
        },
        token, [](gpointer data) { delete static_cast<std::shared_ptr<ResumeToken>*>(data); });
}

std::chrono::nanoseconds bootTimeNow()
{
    timespec now {};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

Task<void> sleepOnBootClock(std::chrono::milliseconds duration)
{
    using namespace std::chrono;
    // GLib's timers run on CLOCK_MONOTONIC, which stands still during a suspend: wait in short
    // slices and look at the boot clock after each.
    constexpr milliseconds slice { 250 };
    const auto deadline = bootTimeNow() + duration;
    for (;;) {
        // Rounded up, so that a remainder of 0.4 ms waits 1 ms more instead of counting as zero
        // and ending early. A 600 ms pause takes slices of 250, 250 and at most 100 ms, fewer if a
        // suspend has used up the time.
        auto remaining = ceil<milliseconds>(deadline - bootTimeNow());
        if (remaining <= milliseconds::zero())
            co_return;
        co_await sleepFor(std::min(remaining, slice));
    }
}

} // namespace quillmar
