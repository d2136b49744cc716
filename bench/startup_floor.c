// The floor for the start-up benchmark (startup.py): the least a GTK 4 + WebKitGTK program does
// to show a relay's page. It spawns the relay first, builds its window while the relay starts,
// asks the relay every 10 ms and loads the page on the first answer.
//
// startup_floor RELAY_SCRIPT PORT

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include <glib-unix.h>
#include <malloc.h>
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

// Launches a relay process, shows a window with an empty web view, then polls the relay over HTTP
// until it can load the relay's page. poll_relay sends one request and answered either loads the
// page or sets a timer for the next poll, so requests do not overlap. The callbacks share these
// variables on the GLib main loop, so port, view and session must be set before the first poll.
// The relay is stopped once the loop has ended.
static GPid relay;
static int port;
static WebKitWebView* view;
static SoupSession* session;
static GMainLoop* loop;

static gboolean poll_relay(gpointer data);

// The same start trace as Quillmar's (QUILLMAR_START_TRACE), for bench/startup_trace.py.
static void mark(const char* step)
{
    // -2 means not tried yet and -1 means tracing is off, so the environment is read and the file
    // opened on the first call only.
    static int file = -2;
    if (file == -2) {
        const char* path = getenv("QUILLMAR_START_TRACE");
        file = path && *path ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
    }
    if (file < 0)
        return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct mallinfo2 heap = mallinfo2();
    char line[160];
    // Microseconds are padded to six digits: 12 s and 3456789 ns print as 12.003456. The heap
    // figure, in KiB, adds separately mapped blocks to the arenas' bytes in use.
    int length = snprintf(line, sizeof line, "%lld.%06ld %d %zu %s\n", (long long)now.tv_sec, now.tv_nsec / 1000,
        (int)getpid(), (heap.uordblks + heap.hblkhd) / 1024, step);
    if (length > 0 && write(file, line, (size_t)length) < 0)
        file = -1;
}

static void load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data)
{
    (void)web_view;
    (void)data;
    if (event == WEBKIT_LOAD_COMMITTED)
        mark("page committed");
    else if (event == WEBKIT_LOAD_FINISHED)
        mark("page loaded");
}

static void first_frame(GdkFrameClock* clock, gpointer data)
{
    (void)data;
    mark("first frame");
    // The clock emits after-paint for each frame; dropping the handler leaves a single mark.
    g_signal_handlers_disconnect_by_func(clock, first_frame, NULL);
}

static void realized(GtkWidget* widget, gpointer data)
{
    (void)data;
    // The window has a frame clock only once it is realized, so main cannot connect this before
    // presenting it.
    g_signal_connect(gtk_widget_get_frame_clock(widget), "after-paint", G_CALLBACK(first_frame), NULL);
}

static void answered(GObject* source, GAsyncResult* result, gpointer data)
{
    SoupMessage* message = data;
    GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, NULL);
    // While nothing listens on the port the send fails and body is NULL; that, or a status other
    // than 200, leads to another try.
    if (body && soup_message_get_status(message) == SOUP_STATUS_OK) {
        mark("relay answered");
        char* url = g_strdup_printf("http://127.0.0.1:%d/", port);
        webkit_web_view_load_uri(view, url);
        g_free(url);
    } else {
        g_timeout_add(10, poll_relay, NULL);
    }
    if (body)
        g_bytes_unref(body);
    g_object_unref(message);
}

static gboolean poll_relay(gpointer data)
{
    (void)data;
    char* url = g_strdup_printf("http://127.0.0.1:%d/api/info", port);
    SoupMessage* message = soup_message_new("GET", url);
    g_free(url);
    soup_message_headers_append(soup_message_get_request_headers(message), "X-Quillmar", "1");
    // The message is also the user data: answered reads its status and drops the reference created
    // here.
    soup_session_send_and_read_async(session, message, G_PRIORITY_DEFAULT, NULL, answered, message);
    return G_SOURCE_REMOVE;
}

static void stop_relay(void)
{
    if (relay > 0) {
        kill(relay, SIGTERM);
        // Blocks until the relay has exited, and reaps it.
        waitpid(relay, NULL, 0);
        relay = 0;
    }
}

static gboolean quit(gpointer data)
{
    (void)data;
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

static gboolean close_request(GtkWindow* window, gpointer data)
{
    (void)window;
    // The value is FALSE, which lets GTK go on to destroy the window.
    return quit(data);
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        g_printerr("usage: %s RELAY_SCRIPT PORT\n", argv[0]);
        return 2;
    }
    port = atoi(argv[2]);
    mark("main");

    // The relay first: its interpreter starts while the window is built.
    char* web_root = g_path_get_dirname(argv[1]);
    char* folder = g_build_filename(web_root, "..", "..", NULL);
    char* relay_argv[] = { "/usr/bin/python3", "-I", "-B", argv[1], "--port", argv[2], NULL };
    GError* error = NULL;
    // DO_NOT_REAP_CHILD keeps the relay a direct child, which the waitpid in stop_relay needs.
    if (!g_spawn_async(folder, relay_argv, NULL, G_SPAWN_DO_NOT_REAP_CHILD, NULL, NULL, &relay, &error)) {
        g_printerr("relay: %s\n", error->message);
        return 1;
    }
    g_free(web_root);
    g_free(folder);
    mark("relay launched");

    gtk_init();
    mark("toolkit started");
    loop = g_main_loop_new(NULL, FALSE);
    g_unix_signal_add(SIGTERM, quit, NULL);
    g_unix_signal_add(SIGINT, quit, NULL);

    GtkWidget* window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window), "Floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 1400, 930);
    mark("web view creating");
    view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    mark("web view created");
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
    g_signal_connect(window, "realize", G_CALLBACK(realized), NULL);
    gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
    g_signal_connect(window, "close-request", G_CALLBACK(close_request), NULL);
    gtk_window_present(GTK_WINDOW(window));
    mark("window presented");

    // The 2 s timeout turns a stalled poll into a failed one, which is then retried. The first
    // NULL means no proxy lookup; the second ends the property list.
    session = soup_session_new_with_options("timeout", 2, "proxy-resolver", NULL, NULL);
    poll_relay(NULL);

    g_main_loop_run(loop);
    stop_relay();
    return 0;
}
