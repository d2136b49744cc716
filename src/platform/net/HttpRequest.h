#pragma once

// One HTTP request as an awaitable, on libsoup 3: a GET, or a request that sends a file.
//
// Each request gets a session of its own with proxy resolution switched off (unless asked for:
// the relay is on this machine, the update feed is not), no cache and no redirects. The time limit bounds the whole exchange, body included: libsoup's own time-out
// only counts inactivity, so a server that trickles a byte at a time would otherwise hold the
// request for as long as it likes.

#include "platform/async/MainContext.h"

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmar {

class OpenedFile;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds timeout { 2000 };
    // Larger bodies are not read further.
    std::size_t maxBodyBytes = 1024 * 1024;
    // Sent as the request body, with its size as Content-Length, from its start.
    std::shared_ptr<OpenedFile> bodyFile;
    std::string bodyContentType = "application/octet-stream";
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

class HttpAwaitable {
public:
    explicit HttpAwaitable(HttpRequest request) : m_request(std::move(request)) { }
    HttpAwaitable(HttpAwaitable&&) = default;
    HttpAwaitable(const HttpAwaitable&) = delete;
    ~HttpAwaitable();

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle);
    HttpResponse await_resume();

private:
    HttpRequest m_request;
    // Shared with the GIO callbacks, which outlive this awaitable when its frame is destroyed
    // mid-request: GIO completes every call, also a cancelled one.
    std::shared_ptr<HttpExchange> m_exchange;
};

inline HttpAwaitable httpGet(HttpRequest request) { return HttpAwaitable { std::move(request) }; }
// The request as described, method and body included.
inline HttpAwaitable httpSend(HttpRequest request) { return HttpAwaitable { std::move(request) }; }

// The same request (no body file), answered while the calling thread waits: for the few places
// that cannot wait for the main loop, such as the end of a process whose display is gone. It
// runs on a main context of its own and never touches the default one. The time limit bounds
// the whole exchange here too.
HttpResponse httpSendBlocking(const HttpRequest& request);

} // namespace quillmar
