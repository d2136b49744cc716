#pragma once

// Lets whoever asked a question take it back before it is answered: the presenter of an alert
// or panel registers how to close what it shows, and the asker calls dismiss() when the answer
// is no longer wanted (the page that asked has gone, say). A dismissed question answers as
// closing it otherwise would: with the cancel button, or with nothing chosen.

#include <functional>
#include <memory>
#include <utility>

namespace quillmar {

class Dismissal {
public:
    Dismissal() : m_state(std::make_shared<State>()) { }

    bool isDismissed() const { return m_state->dismissed; }

    // Runs the registered closer once; later calls do nothing.
    void dismiss() const
    {
        if (m_state->dismissed)
            return;
        m_state->dismissed = true;
        if (auto closer = std::exchange(m_state->closer, {}))
            closer();
    }

    // The presenter's side: `closer` runs on dismiss(), or at once if that came first.
    void onDismiss(std::function<void()> closer) const
    {
        if (m_state->dismissed) {
            closer();
            return;
        }
        m_state->closer = std::move(closer);
    }

    // The presenter's side: what it showed has closed by itself; nothing is left to close.
    void forget() const { m_state->closer = {}; }

private:
    struct State {
        bool dismissed = false;
        std::function<void()> closer;
    };
    std::shared_ptr<State> m_state;
};

} // namespace quillmar
