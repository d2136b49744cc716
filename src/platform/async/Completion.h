#pragma once

// A one-shot result handed from a callback (a GTK signal, a GIO completion) to a coroutine.
// The callback side and the awaiting side share a small state object, never the frame: a
// completion that arrives after the frame is gone resumes nothing. The awaiting coroutine is
// resumed on a later turn of the main context, never inside the callback that completed it.

#include "platform/async/MainContext.h"

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

namespace quillmar {

template <typename T>
class Completion {
    struct State {
        std::optional<T> value;
        std::coroutine_handle<> waiting;
    };

public:
    Completion() : m_state(std::make_shared<State>()) { }

    bool isComplete() const { return m_state->value.has_value(); }

    // The first completion wins; later ones are ignored.
    void complete(T value) const
    {
        if (m_state->value)
            return;
        m_state->value.emplace(std::move(value));
        if (m_state->waiting) {
            postToMainContext([state = m_state] {
                if (auto handle = std::exchange(state->waiting, {}))
                    handle.resume();
            });
        }
    }

    auto operator co_await() const
    {
        struct Awaiter {
            std::shared_ptr<State> state;
            bool await_ready() const noexcept { return state->value.has_value(); }
            void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiting = handle; }
            T await_resume() { return std::move(*state->value); }
            ~Awaiter()
            {
                // The frame is going away while still waiting: forget it.
                if (state)
                    state->waiting = {};
            }
        };
        return Awaiter { m_state };
    }

private:
    std::shared_ptr<State> m_state;
};

} // namespace quillmar
