#pragma once

// The outcome of an operation that can fail: its value, or the reason it failed as a sentence
// for the user or the log. Failing is spelled `return Failure { "why" };`, so that a value that
// is itself a string is never taken for a reason.

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace quillmar {

struct Failure {
    std::string reason;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_outcome(std::in_place_index<0>, std::move(value)) { }
    Result(Failure failure) : m_outcome(std::in_place_index<1>, std::move(failure)) { }

    bool ok() const { return m_outcome.index() == 0; }
    explicit operator bool() const { return ok(); }

    // The value; only when ok().
    T& value() &
    {
        assert(ok());
        return std::get<0>(m_outcome);
    }
    const T& value() const&
    {
        assert(ok());
        return std::get<0>(m_outcome);
    }
    T&& value() &&
    {
        assert(ok());
        return std::get<0>(std::move(m_outcome));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The reason; only when !ok().
    const std::string& error() const
    {
        assert(!ok());
        return std::get<1>(m_outcome).reason;
    }

private:
    std::variant<T, Failure> m_outcome;
};

// An operation that gives nothing back but can fail.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : m_failure(std::move(failure)), m_failed(true) { }

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }

    // The reason; only when !ok().
    const std::string& error() const
    {
        assert(!ok());
        return m_failure.reason;
    }

private:
    Failure m_failure;
    bool m_failed = false;
};

} // namespace quillmar
