#include "webview/gtk/WebViewDownloads.h"

#include "platform/async/GObjectPtr.h"
#include "platform/async/MainContext.h"
#include "platform/ports/SavePanel.h"
#include "webview/Downloads.h"

#include <string>

namespace quillmar {

namespace {

struct ViewDownloads {
    std::weak_ptr<Downloads> downloads;
    std::shared_ptr<SavePanel> panel;
};

// One download as the glue sees it; shared by its signal handlers and an open save panel.
struct DownloadState {
    std::weak_ptr<Downloads> downloads;
    std::shared_ptr<SavePanel> panel;
    bool ended = false; // failed or finished
};

const char* viewKey = "quillmar-view-downloads";
const char* downloadKey = "quillmar-download-state";

DownloadState& stateOf(gpointer data) { return **static_cast<std::shared_ptr<DownloadState>*>(data); }

Task<void> chooseDestination(GObjectPtr<WebKitDownload> download, std::shared_ptr<DownloadState> state, std::string suggested)
{
    auto chosen = co_await state->panel->choose(Downloads::savePanelOptions(suggested));
    // A download that ended while the panel was open (the engine gave up, the view went) has
    // no destination to take any more.
    if (state->ended)
        co_return;
    auto downloads = state->downloads.lock();
    if (!chosen || !downloads) {
        // Its failure report, for the cancellation, finds no entry and shows nothing.
        webkit_download_cancel(download.get());
        co_return;
    }
    auto temporary = downloads->destinationChosen(download.get(), *chosen);
    webkit_download_set_destination(download.get(), temporary.c_str());
}

gboolean decideDestination(WebKitDownload* download, char* suggested, gpointer data)
{
    auto state = *static_cast<std::shared_ptr<DownloadState>*>(data);
    // The engine waits until a destination is set or the download cancelled.
    spawn(chooseDestination(GObjectPtr<WebKitDownload>::retain(download), std::move(state), suggested ? suggested : ""));
    return TRUE;
}

void failed(WebKitDownload* download, GError* error, gpointer data)
{
    DownloadState& state = stateOf(data);
    state.ended = true;
    if (auto downloads = state.downloads.lock())
        downloads->didFail(download, error ? error->message : "The download failed.");
}

// WebKit takes a connection that closes before the announced length has arrived for the end
// of the file. Only an unencoded body's length can be compared with the bytes received.
bool arrivedIncomplete(WebKitDownload* download)
{
    WebKitURIResponse* response = webkit_download_get_response(download);
    if (!response)
        return false;
    guint64 announced = webkit_uri_response_get_content_length(response);
    if (announced == 0)
        return false;
    if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
        const char* encoding = soup_message_headers_get_one(headers, "Content-Encoding");
        if (encoding && g_ascii_strcasecmp(encoding, "identity") != 0)
            return false;
    }
    return webkit_download_get_received_data_length(download) < announced;
}

void finished(WebKitDownload* download, gpointer data)
{
    DownloadState& state = stateOf(data);
    // WebKit reports a failed download as finished too, after the failure; the failure has
    // already taken its entry, so nothing of it is put in place.
    bool failedBefore = state.ended;
    state.ended = true;
    if (auto downloads = state.downloads.lock()) {
        if (!failedBefore && arrivedIncomplete(download))
            downloads->didFail(download, "The connection closed before the whole file had arrived.");
        else
            downloads->didFinish(download);
    }
    // The reference taken when it started: its address stays its identity until here.
    g_object_unref(download);
}

void downloadStarted(WebKitNetworkSession*, WebKitDownload* download, gpointer viewData)
{
    // The network session serves every view on the same folders; each takes its own.
    if (webkit_download_get_web_view(download) != WEBKIT_WEB_VIEW(viewData))
        return;
    auto* view = static_cast<ViewDownloads*>(g_object_get_data(G_OBJECT(viewData), viewKey));
    if (!view)
        return;
    g_object_ref(download);
    auto* state = new std::shared_ptr<DownloadState>(std::make_shared<DownloadState>(DownloadState { view->downloads, view->panel }));
    g_object_set_data_full(G_OBJECT(download), downloadKey, state,
        [](gpointer data) { delete static_cast<std::shared_ptr<DownloadState>*>(data); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(decideDestination), state);
    g_signal_connect(download, "failed", G_CALLBACK(failed), state);
    g_signal_connect(download, "finished", G_CALLBACK(finished), state);
}

} // namespace

void WebViewDownloads::attach(WebKitWebView* view, std::weak_ptr<Downloads> downloads, std::shared_ptr<SavePanel> panel)
{
    g_object_set_data_full(G_OBJECT(view), viewKey, new ViewDownloads { std::move(downloads), std::move(panel) },
        [](gpointer data) { delete static_cast<ViewDownloads*>(data); });
    g_signal_connect_object(webkit_web_view_get_network_session(view), "download-started",
        G_CALLBACK(downloadStarted), view, G_CONNECT_DEFAULT);
}

} // namespace quillmar
