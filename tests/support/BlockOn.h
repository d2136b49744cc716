#pragma once

// Driving the default main context from a test: a nested loop until a condition holds, and a
// task run to its end. The product never blocks on a task this way; only tests and benchmarks do.

#include "platform/async/MainContext.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <glib.h>

namespace quillmar {

// Iterates the default main context until `done` returns true.
inline void iterateMainContextUntil(const std::function<bool()>& done)
{
    GMainContext* context = g_main_context_default();
    while (!done())
        g_main_context_iteration(context, TRUE);
}

// Runs a task to completion on the default main context and returns its result.
template <typename T>
T blockOn(Task<T> task)
{
    struct State {
        bool finished = false;
        std::exception_ptr exception;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    };
    auto state = std::make_shared<State>();
    auto runner = [](Task<T> inner, std::shared_ptr<State> shared) -> Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
                shared->value.emplace(true);
            } else {
                shared->value.emplace(co_await std::move(inner));
            }
        } catch (...) {
            shared->exception = std::current_exception();
        }
        shared->finished = true;
    };
    spawn(runner(std::move(task), state));
    iterateMainContextUntil([&] { return state->finished; });
    if (state->exception)
        std::rethrow_exception(state->exception);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->value);
}

} // namespace quillmar
