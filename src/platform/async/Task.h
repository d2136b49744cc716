#pragma once

// Coroutines bound to GLib's default main context.
//
// A Task<T> is lazy: its body starts when it is awaited (by symmetric transfer, on the
// awaiting coroutine's thread, which is the main thread) or when it is handed to spawn(),
// which starts it on the next turn of the main context. Every awaitable of the platform
// layer resumes its coroutine from a main-context source, so every step of every task
// runs on the main thread, between other events, without locks.
//
// Ownership: an awaited Task is owned by the awaiting frame; a spawned Task owns itself
// and frees its frame when the body ends.

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace quillmar {

template <typename T = void>
class Task;

namespace detail {

// Logs an exception that escaped a fire-and-forget task; there is nobody to rethrow to.
void reportDetachedTaskException(std::exception_ptr exception) noexcept;

struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::exception_ptr exception;
    bool detached = false;

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }

        template <typename Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> handle) noexcept
        {
            PromiseBase& promise = handle.promise();
            if (promise.detached) {
                if (promise.exception)
                    reportDetachedTaskException(promise.exception);
                handle.destroy();
                return std::noop_coroutine();
            }
            if (promise.continuation)
                return promise.continuation;
            return std::noop_coroutine();
        }

        void await_resume() const noexcept { }
    };

    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { exception = std::current_exception(); }

    void rethrowIfFailed() const
    {
        if (exception)
            std::rethrow_exception(exception);
    }
};

template <typename T>
struct Promise : PromiseBase {
    std::optional<T> value;

    Task<T> get_return_object() noexcept;
    template <typename U>
    void return_value(U&& result) { value.emplace(std::forward<U>(result)); }

    T takeResult()
    {
        rethrowIfFailed();
        return std::move(*value);
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() const noexcept { }
    void takeResult() const { rethrowIfFailed(); }
};

} // namespace detail

template <typename T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle handle) noexcept : m_handle(handle) { }
    Task(Task&& other) noexcept : m_handle(std::exchange(other.m_handle, {})) { }
    Task& operator=(Task&& other) noexcept
    {
        if (this != &other) {
            destroy();
            m_handle = std::exchange(other.m_handle, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { destroy(); }

    bool valid() const noexcept { return static_cast<bool>(m_handle); }
    bool done() const noexcept { return m_handle && m_handle.done(); }

    // Awaiting starts the body and resumes the awaiting coroutine when the body ends.
    auto operator co_await() && noexcept
    {
        struct Awaiter {
            Handle handle;
            bool await_ready() const noexcept { return !handle || handle.done(); }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept
            {
                handle.promise().continuation = awaiting;
                return handle;
            }
            T await_resume() { return handle.promise().takeResult(); }
        };
        return Awaiter { m_handle };
    }

    // Gives up ownership: the frame will free itself when the body ends.
    Handle release() noexcept
    {
        if (m_handle)
            m_handle.promise().detached = true;
        return std::exchange(m_handle, {});
    }

private:
    void destroy() noexcept
    {
        if (m_handle)
            std::exchange(m_handle, {}).destroy();
    }

    Handle m_handle;
};

namespace detail {
template <typename T>
Task<T> Promise<T>::get_return_object() noexcept
{
    return Task<T> { std::coroutine_handle<Promise<T>>::from_promise(*this) };
}
inline Task<void> Promise<void>::get_return_object() noexcept
{
    return Task<void> { std::coroutine_handle<Promise<void>>::from_promise(*this) };
}
} // namespace detail

} // namespace quillmar
