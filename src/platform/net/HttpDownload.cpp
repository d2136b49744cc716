/*
 * Streams one GET response into a file and checks that it has exactly the expected size. start()
 * opens the file and sends the request; onSent() vets the status and announced length, then
 * readMore() and onBodyRead() alternate, one chunk at a time, until the body ends or something
 * fails. Each outcome goes through State::finish(), which closes the file and completes the
 * Completion that result() awaits. cancel() and a refused redirect only set a flag and trigger the
 * cancellable; the pending callback then turns that into a result.
 */
#include "platform/net/HttpDownload.h"

#include "platform/async/Completion.h"
#include "platform/async/GObjectPtr.h"

#include <cstdio>

#include <libsoup/soup.h>

namespace quillmar {

// Owned jointly by the HttpDownload and by the GIO call in flight, so a download keeps running
// even when its HttpDownload has been dropped.
struct HttpDownload::State {
    DownloadRequest request;
    Progress progress;
    GObjectPtr<SoupSession> session;
    GObjectPtr<SoupMessage> message;
    GObjectPtr<GCancellable> cancellable;
    GObjectPtr<GInputStream> body;
    std::FILE* file = nullptr;
    // These two flags record why the cancellable was triggered, which the error from GIO alone
    // does not tell.
    bool cancelled = false;
    bool refusedRedirect = false;
    DownloadResult result;
    Completion<DownloadResult> completion;

    ~State()
    {
        if (file)
            std::fclose(file);
    }

    void finish(DownloadResult::Failure failure, std::string message);
    void readMore(std::shared_ptr<State> self);
};

namespace {

using StateRef = std::shared_ptr<HttpDownload::State>;

// Puts a reference on the heap for one GIO callback. The callback must pass it to takeBack()
// exactly once: without that the state leaks, and a second time would free it twice.
gpointer holdFor(StateRef state) { return new StateRef(std::move(state)); }
StateRef takeBack(gpointer data)
{
    auto* held = static_cast<StateRef*>(data);
    StateRef state = std::move(*held);
    delete held;
    return state;
}

std::string failedBecause(GError* error) { return error ? error->message : "unknown error"; }

void onBodyRead(GObject* source, GAsyncResult* asyncResult, gpointer data)
{
    StateRef state = takeBack(data);
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), asyncResult, &error);
    if (state->completion.isComplete()) {
        g_clear_error(&error);
        if (bytes)
            g_bytes_unref(bytes);
        return;
    }
    if (!bytes) {
        if (state->cancelled)
            state->finish(DownloadResult::Failure::Cancelled, "The download was cancelled.");
        else
            state->finish(DownloadResult::Failure::Network, failedBecause(error));
        g_clear_error(&error);
        return;
    }
    gsize size = 0;
    const void* chunk = g_bytes_get_data(bytes, &size);
    auto& received = state->result.receivedBytes;
    // An empty chunk marks the end of the body. Only here can the download succeed, and only if
    // the count matches exactly.
    if (size == 0) {
        g_bytes_unref(bytes);
        if (received != state->request.expectedBytes)
            state->finish(DownloadResult::Failure::WrongSize,
                "The download ended after " + std::to_string(received) + " of "
                    + std::to_string(state->request.expectedBytes) + " bytes.");
        else
            state->finish(DownloadResult::Failure::None, {});
        return;
    }
    // Checked before writing, so the file never grows past the expected size. With 100000 bytes
    // expected and 65536 received, a chunk of 34464 is still accepted, while one of 40000 would
    // make 105536 and ends the download unwritten.
    if (received + size > state->request.expectedBytes) {
        g_bytes_unref(bytes);
        state->finish(DownloadResult::Failure::WrongSize,
            "The download is larger than the announced " + std::to_string(state->request.expectedBytes) + " bytes.");
        return;
    }
    bool written = std::fwrite(chunk, 1, size, state->file) == size;
    g_bytes_unref(bytes);
    if (!written) {
        state->finish(DownloadResult::Failure::File, "Cannot write " + state->request.destination.string() + ".");
        return;
    }
    received += size;
    // The callback may call cancel(); the read started next then fails and the result is
    // Cancelled.
    if (state->progress)
        state->progress(received, state->request.expectedBytes);
    state->readMore(std::move(state));
}

void onSent(GObject* source, GAsyncResult* asyncResult, gpointer data)
{
    StateRef state = takeBack(data);
    GError* error = nullptr;
    GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), asyncResult, &error);
    if (state->completion.isComplete()) {
        g_clear_error(&error);
        if (stream)
            g_object_unref(stream);
        return;
    }
    if (!stream) {
        // Tested first because a refusal also works by cancelling, and would otherwise be reported
        // as a network error.
        if (state->refusedRedirect)
            state->finish(DownloadResult::Failure::Status, "The download was redirected to an address that is not secure.");
        else if (state->cancelled)
            state->finish(DownloadResult::Failure::Cancelled, "The download was cancelled.");
        else
            state->finish(DownloadResult::Failure::Network, failedBecause(error));
        g_clear_error(&error);
        return;
    }
    state->body = adoptGObject(stream);
    guint status = soup_message_get_status(state->message.get());
    // Anything but 200 fails, including a redirect that arrives here unfollowed because the caller
    // gave no allowRedirect.
    if (status != SOUP_STATUS_OK) {
        state->finish(DownloadResult::Failure::Status, "The server answered with HTTP status " + std::to_string(status) + ".");
        return;
    }
    // A server that says in advance that the size is wrong need not be read.
    goffset length = soup_message_headers_get_content_length(soup_message_get_response_headers(state->message.get()));
    // The length is 0 when the server announces none, as with a chunked body; the count kept in
    // onBodyRead() then decides alone.
    if (length > 0 && static_cast<std::uint64_t>(length) != state->request.expectedBytes) {
        state->finish(DownloadResult::Failure::WrongSize,
            "The server offers " + std::to_string(length) + " bytes instead of the announced "
                + std::to_string(state->request.expectedBytes) + ".");
        return;
    }
    state->readMore(std::move(state));
}

} // namespace

void HttpDownload::State::readMore(std::shared_ptr<State> self)
{
    g_input_stream_read_bytes_async(body.get(), 64 * 1024, G_PRIORITY_DEFAULT, cancellable.get(), onBodyRead,
        holdFor(std::move(self)));
}

void HttpDownload::State::finish(DownloadResult::Failure failure, std::string message)
{
    if (completion.isComplete())
        return;
    if (file) {
        // Buffered data may reach the disk only on closing, so a full disk can still turn a
        // success into a File failure here. An earlier failure keeps its own message.
        if (std::fclose(std::exchange(file, nullptr)) != 0 && failure == DownloadResult::Failure::None) {
            failure = DownloadResult::Failure::File;
            message = "Cannot write " + request.destination.string() + ".";
        }
    }
    // Whatever else is arriving is not read; dropping the session closes its connection.
    g_cancellable_cancel(cancellable.get());
    body.reset();
    result.failure = failure;
    result.errorMessage = std::move(message);
    // Comes last, so that whoever is waiting finds the file closed and the result filled in.
    completion.complete(result);
}

std::shared_ptr<HttpDownload> HttpDownload::start(DownloadRequest request, Progress progress)
{
    auto state = std::make_shared<State>();
    state->request = std::move(request);
    state->progress = std::move(progress);
    // Must exist before the first possible finish(), which cancels it even when nothing has been
    // sent.
    state->cancellable = adoptGObject(g_cancellable_new());
    auto download = std::shared_ptr<HttpDownload>(new HttpDownload(state));

    state->message = adoptGObject(soup_message_new("GET", state->request.url.c_str()));
    if (!state->message) {
        state->finish(DownloadResult::Failure::Network, "The address " + state->request.url + " is not valid.");
        return download;
    }
    // Opened only after the address has been parsed, so an invalid one leaves an existing
    // destination file untouched. The "e" keeps the descriptor from being inherited by programs
    // the process starts.
    state->file = std::fopen(state->request.destination.c_str(), "wbe");
    if (!state->file) {
        state->finish(DownloadResult::Failure::File, "Cannot write " + state->request.destination.string() + ".");
        return download;
    }
    state->session = adoptGObject(soup_session_new_with_options(
        "timeout", static_cast<guint>(state->request.inactivityTimeout.count()), nullptr));
    // The signature covers the bytes as published: no content decoding on the way.
    soup_session_remove_feature_by_type(state->session.get(), SOUP_TYPE_CONTENT_DECODER);
    if (!state->request.allowRedirect)
        soup_message_add_flags(state->message.get(), SOUP_MESSAGE_NO_REDIRECT);
    // Each redirect is checked before libsoup sends the request again; the state is weak here,
    // since the message may outlive it.
    auto* weak = new std::weak_ptr<State>(state);
    g_signal_connect_data(state->message.get(), "restarted", G_CALLBACK(+[](SoupMessage* message, gpointer data) {
        auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
        if (!state || !state->request.allowRedirect)
            return;
        char* url = g_uri_to_string(soup_message_get_uri(message));
        bool allowed = state->request.allowRedirect(url);
        g_free(url);
        if (!allowed) {
            // Set before cancelling, so that onSent() can name the redirect as the cause.
            state->refusedRedirect = true;
            g_cancellable_cancel(state->cancellable.get());
        }
    }), weak, [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<State>*>(data); }, GConnectFlags {});

    soup_session_send_async(state->session.get(), state->message.get(), G_PRIORITY_DEFAULT, state->cancellable.get(),
        onSent, holdFor(state));
    return download;
}

void HttpDownload::cancel()
{
    // After the end this does nothing, so a finished result is not changed to Cancelled.
    if (m_state->completion.isComplete())
        return;
    m_state->cancelled = true;
    g_cancellable_cancel(m_state->cancellable.get());
}

Task<DownloadResult> HttpDownload::result()
{
    co_return co_await m_state->completion;
}

} // namespace quillmar
