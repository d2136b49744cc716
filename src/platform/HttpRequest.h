#pragma once

// One HTTP GET as an awaitable, on libsoup 3.
//
// Each request gets a session of its own with proxy resolution switched off (unless asked for:
// the relay is on this machine, the update feed is not), no cache and no redirects. The time limit bounds the whole exchange, body included: libsoup's own time-out
// only counts inactivity, so a server that trickles a byte at a time would otherwise hold the
// request for as long as it likes.

#include "platform/MainContext.h"

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillmar {

struct HttpRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds timeout { 2000 };
    // Larger bodies are not read further.
    std::size_t maxBodyBytes = 1024 * 1024;
    // Go through the system's proxy settings.
    bool useSystemProxy = false;
};

struct HttpResponse {
    enum class Failure { None, ConnectionRefused, TimedOut, Other };
    Failure failure = Failure::None;
    // Readable text of the failure.
    std::string errorMessage;
    unsigned status = 0;
    std::string body;
    // More than maxBodyBytes arrived; body holds only the start.
    bool bodyTooLarge = false;
};

// The text of a request that ran out of time.
inline constexpr const char* httpTimedOutMessage = "Operation timed out";

struct HttpExchange;

class HttpGetAwaitable {
public:
    explicit HttpGetAwaitable(HttpRequest request) : m_request(std::move(request)) { }
    HttpGetAwaitable(HttpGetAwaitable&&) = default;
    HttpGetAwaitable(const HttpGetAwaitable&) = delete;
    ~HttpGetAwaitable();

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle);
    HttpResponse await_resume();

private:
    HttpRequest m_request;
    // Shared with the GIO callbacks, which outlive this awaitable when its frame is destroyed
    // mid-request: GIO completes every call, also a cancelled one.
    std::shared_ptr<HttpExchange> m_exchange;
};

inline HttpGetAwaitable httpGet(HttpRequest request) { return HttpGetAwaitable { std::move(request) }; }

} // namespace quillmar
