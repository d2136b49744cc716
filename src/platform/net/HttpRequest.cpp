#include "platform/net/HttpRequest.h"

#include "platform/async/GObjectPtr.h"
#include "platform/system/OpenedFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <unistd.h>

namespace quillmar {

struct HttpExchange {
    GObjectPtr<SoupSession> session;
    GObjectPtr<SoupMessage> message;
    GObjectPtr<GCancellable> cancellable;
    GObjectPtr<GInputStream> body;
    guint timer = 0;
    bool timedOut = false;
    bool finished = false;
    std::size_t maxBodyBytes = 0;
    HttpResponse response;
    ResumeToken token;

    void start(std::shared_ptr<HttpExchange> self, const HttpRequest& request);
    void readMore(std::shared_ptr<HttpExchange> self);
    void fail(GError* error);
    void finish();
};

namespace {

// What went wrong, in the response's terms; a request cancelled by its own time limit has timed out.
void setFailure(HttpResponse& response, const GError* error, bool timedOut)
{
    if (timedOut || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        response.failure = HttpResponse::Failure::TimedOut;
        response.errorMessage = httpTimedOutMessage;
    } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED)) {
        response.failure = HttpResponse::Failure::ConnectionRefused;
        response.errorMessage = error->message;
    } else {
        response.failure = HttpResponse::Failure::Other;
        response.errorMessage = error->message;
    }
    response.body.clear();
}

// A session as every request gets one: no cache, and no proxy unless asked for (a null
// resolver means no proxy at all; the default one would honour proxy variables).
GObjectPtr<SoupSession> newSession(bool useSystemProxy)
{
    return adoptGObject(useSystemProxy ? soup_session_new() : soup_session_new_with_options("proxy-resolver", nullptr, nullptr));
}

// The message for the request, with its headers, or null when the address is not valid.
GObjectPtr<SoupMessage> newMessage(const HttpRequest& request)
{
    auto message = adoptGObject(soup_message_new(request.method.c_str(), request.url.c_str()));
    if (!message)
        return message;
    soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
    SoupMessageHeaders* headers = soup_message_get_request_headers(message.get());
    for (const auto& [name, value] : request.headers)
        soup_message_headers_replace(headers, name.c_str(), value.c_str());
    return message;
}

std::string invalidAddress(const std::string& url) { return "the address " + url + " is not valid"; }

using ExchangeRef = std::shared_ptr<HttpExchange>;

// A reference to the exchange for one GIO callback; the callback takes it back.
gpointer holdFor(ExchangeRef exchange) { return new ExchangeRef(std::move(exchange)); }
ExchangeRef takeBack(gpointer data)
{
    auto* held = static_cast<ExchangeRef*>(data);
    ExchangeRef exchange = std::move(*held);
    delete held;
    return exchange;
}

void onBodyRead(GObject* source, GAsyncResult* result, gpointer data)
{
    ExchangeRef exchange = takeBack(data);
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (exchange->finished) {
        g_clear_error(&error);
        if (bytes)
            g_bytes_unref(bytes);
        return;
    }
    if (!bytes) {
        exchange->fail(error);
        g_error_free(error);
        return;
    }
    gsize size = 0;
    auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (size == 0) {
        g_bytes_unref(bytes);
        exchange->finish();
        return;
    }
    exchange->response.body.append(chunk, size);
    g_bytes_unref(bytes);
    if (exchange->response.body.size() > exchange->maxBodyBytes) {
        exchange->response.bodyTooLarge = true;
        exchange->finish();
        return;
    }
    exchange->readMore(std::move(exchange));
}

void onSent(GObject* source, GAsyncResult* result, gpointer data)
{
    ExchangeRef exchange = takeBack(data);
    GError* error = nullptr;
    GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
    if (exchange->finished) {
        g_clear_error(&error);
        if (stream)
            g_object_unref(stream);
        return;
    }
    if (!stream) {
        exchange->fail(error);
        g_error_free(error);
        return;
    }
    exchange->body = adoptGObject(stream);
    exchange->response.status = soup_message_get_status(exchange->message.get());
    exchange->readMore(std::move(exchange));
}

} // namespace

void HttpExchange::start(std::shared_ptr<HttpExchange> self, const HttpRequest& request)
{
    maxBodyBytes = request.maxBodyBytes;
    message = newMessage(request);
    if (!message) {
        response.failure = HttpResponse::Failure::Other;
        response.errorMessage = invalidAddress(request.url);
        finished = true;
        return;
    }
    session = newSession(request.useSystemProxy);
    cancellable = adoptGObject(g_cancellable_new());
    if (request.bodyFile) {
        // A descriptor of its own: the stream closes it, the file keeps the original.
        int descriptor = dup(request.bodyFile->descriptor());
        if (descriptor < 0) {
            response.failure = HttpResponse::Failure::Other;
            response.errorMessage = g_strerror(errno);
            finished = true;
            return;
        }
        lseek(descriptor, 0, SEEK_SET);
        auto stream = adoptGObject(g_unix_input_stream_new(descriptor, TRUE));
        soup_message_set_request_body(message.get(), request.bodyContentType.c_str(), stream.get(),
            static_cast<gssize>(request.bodyFile->size()));
    }

    timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(request.timeout.count()),
        [](gpointer data) -> gboolean {
            auto& exchange = *static_cast<ExchangeRef*>(data);
            exchange->timer = 0;
            exchange->timedOut = true;
            g_cancellable_cancel(exchange->cancellable.get());
            return G_SOURCE_REMOVE;
        },
        new ExchangeRef(self), [](gpointer data) { delete static_cast<ExchangeRef*>(data); });

    soup_session_send_async(session.get(), message.get(), G_PRIORITY_DEFAULT, cancellable.get(), onSent,
        holdFor(std::move(self)));
}

void HttpExchange::readMore(std::shared_ptr<HttpExchange> self)
{
    // One byte beyond the limit is enough to know the body is too large.
    std::size_t wanted = std::min<std::size_t>(64 * 1024, maxBodyBytes + 1 - response.body.size());
    g_input_stream_read_bytes_async(body.get(), wanted, G_PRIORITY_DEFAULT, cancellable.get(), onBodyRead,
        holdFor(std::move(self)));
}

void HttpExchange::fail(GError* error)
{
    setFailure(response, error, timedOut);
    finish();
}

void HttpExchange::finish()
{
    finished = true;
    if (timer)
        g_source_remove(std::exchange(timer, 0));
    // Whatever is still arriving is not read; dropping the session closes its connection.
    body.reset();
    message.reset();
    session.reset();
    token.resume();
}

HttpAwaitable::~HttpAwaitable()
{
    // The frame went away mid-request: stop the request and make sure its late completion
    // resumes nothing.
    if (m_exchange && !m_exchange->finished) {
        m_exchange->token.waiting = {};
        g_cancellable_cancel(m_exchange->cancellable.get());
    }
}

bool HttpAwaitable::await_suspend(std::coroutine_handle<> handle)
{
    m_exchange = std::make_shared<HttpExchange>();
    m_exchange->start(m_exchange, m_request);
    if (m_exchange->finished)
        return false;
    m_exchange->token.waiting = handle;
    return true;
}

HttpResponse HttpAwaitable::await_resume() { return std::move(m_exchange->response); }

HttpResponse httpSendBlocking(const HttpRequest& request)
{
    HttpResponse response;
    // The session and its streams belong to a context of their own: nothing here dispatches
    // the default context's sources, which may be in the middle of their own work.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    if (auto message = newMessage(request)) {
        auto session = newSession(request.useSystemProxy);
        auto cancellable = adoptGObject(g_cancellable_new());

        // The time limit: libsoup's own time-out only counts inactivity.
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        std::atomic<bool> timedOut = false;
        std::thread timer([&] {
            std::unique_lock held(lock);
            if (!done.wait_for(held, request.timeout, [&] { return finished; })) {
                timedOut = true;
                g_cancellable_cancel(cancellable.get());
            }
        });

        GError* error = nullptr;
        auto stream = adoptGObject(soup_session_send(session.get(), message.get(), cancellable.get(), &error));
        if (stream) {
            response.status = soup_message_get_status(message.get());
            for (;;) {
                // One byte beyond the limit is enough to know the body is too large.
                std::size_t wanted = std::min<std::size_t>(64 * 1024, request.maxBodyBytes + 1 - response.body.size());
                GBytes* bytes = g_input_stream_read_bytes(stream.get(), wanted, cancellable.get(), &error);
                if (!bytes)
                    break;
                gsize size = 0;
                auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                response.body.append(chunk, size);
                g_bytes_unref(bytes);
                if (size == 0)
                    break;
                if (response.body.size() > request.maxBodyBytes) {
                    response.bodyTooLarge = true;
                    break;
                }
            }
        }
        {
            std::lock_guard held(lock);
            finished = true;
        }
        done.notify_one();
        timer.join();
        if (error) {
            setFailure(response, error, timedOut);
            g_error_free(error);
        }
    } else {
        response.failure = HttpResponse::Failure::Other;
        response.errorMessage = invalidAddress(request.url);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return response;
}

} // namespace quillmar
