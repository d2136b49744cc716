/*
 * Serves canned HTTP/1.1 responses from GIO callbacks, so connections are accepted and answered
 * only while the main context is iterated. Each accepted connection gets a heap-allocated reader
 * that collects the request head line by line, then hands over to the responder, which picks the
 * page, a 404 or a registered file by path. A response either ends with the connection closed or,
 * for a held file, parks the connection in a per-path queue. The test registers files before a
 * client asks for them, waits for the held count to rise, then finishes or drops the transfer.
 */
#pragma once

// A bare HTTP server on 127.0.0.1 for download tests, on the main context: a page at "/" and
// files served as attachments. A held file stops after its first half until the test lets it
// finish or drops the connection, so a test can look at the disk mid-download and make the
// transfer fail half-way.

#include <gio/gio.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmar::testing {

class DownloadServer {
public:
    struct File {
        std::string body;
        std::string disposition; // the Content-Disposition header
        // When true, the headers and the first half go out and the connection then waits for
        // finish() or drop().
        bool held = false;
    };

    DownloadServer()
        : m_service(g_socket_service_new())
    {
        GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        // Port 0 lets the system pick a free port; the number it chose is read back from `bound`
        // for url().
        GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
        GSocketAddress* bound = nullptr;
        GError* error = nullptr;
        bool listening = g_socket_listener_add_address(G_SOCKET_LISTENER(m_service), address, G_SOCKET_TYPE_STREAM,
            G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &error);
        g_object_unref(address);
        g_object_unref(loopback);
        if (!listening) {
            std::string message = error->message;
            g_error_free(error);
            throw std::runtime_error("cannot listen: " + message);
        }
        m_port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
        g_object_unref(bound);
        g_signal_connect(m_service, "incoming", G_CALLBACK(&DownloadServer::incoming), this);
        g_socket_service_start(m_service);
    }
    ~DownloadServer()
    {
        // New connections are cut off before the held ones are closed, so nothing joins m_held
        // during the loop. close() also gives back the reference each entry owns.
        g_socket_service_stop(m_service);
        g_signal_handlers_disconnect_by_data(m_service, this);
        g_socket_listener_close(G_SOCKET_LISTENER(m_service));
        for (auto& [path, connections] : m_held) {
            for (GSocketConnection* connection : connections)
                close(connection);
        }
        g_object_unref(m_service);
    }
    DownloadServer(const DownloadServer&) = delete;
    DownloadServer& operator=(const DownloadServer&) = delete;

    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

    // Registering a path again replaces its file. "/" is answered by the built-in page before this
    // map is looked at.
    void file(const std::string& path, File file) { m_files[path] = std::move(file); }

    // Transfers of this file stopped half-way, waiting for the test.
    std::size_t heldCount(const std::string& path) const
    {
        auto found = m_held.find(path);
        return found == m_held.end() ? 0 : found->second.size();
    }

    // Sends the rest of the oldest held transfer of `path`.
    void finish(const std::string& path) { release(path, true); }
    // Closes the oldest held transfer of `path` without sending the rest.
    void drop(const std::string& path) { release(path, false); }

private:
    // State of one request while its head is read. It owns a reference to the connection and to
    // the input stream, both given back in done().
    struct Reader {
        DownloadServer* server;
        GSocketConnection* connection;
        GDataInputStream* input;
        std::string requestLine;
    };

    static gboolean incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data)
    {
        // The signal only lends the connection, so the reader takes its own reference to keep it
        // alive across the asynchronous reads.
        auto* reader = new Reader { static_cast<DownloadServer*>(data), G_SOCKET_CONNECTION(g_object_ref(connection)),
            g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection))), {} };
        readLine(reader);
        return TRUE;
    }

    // Reads the request head without blocking: an engine may open a connection and send
    // nothing on it yet.
    static void readLine(Reader* reader)
    {
        g_data_input_stream_read_line_async(reader->input, G_PRIORITY_DEFAULT, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* reader = static_cast<Reader*>(data);
                gsize length = 0;
                char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
                // Null means the client closed or the read failed. The stream is closed directly
                // here, not through close(), because done() drops the reader's one reference.
                if (!line) {
                    g_io_stream_close(G_IO_STREAM(reader->connection), nullptr, nullptr);
                    done(reader);
                    return;
                }
                std::string text(line, length);
                g_free(line);
                // The stream splits at the line feed by default, which leaves the carriage return
                // of an HTTP line ending on the text.
                if (!text.empty() && text.back() == '\r')
                    text.pop_back();
                // The first non-empty line is the request line. Header lines after it are
                // discarded, and the blank line that ends the head triggers the response.
                if (reader->requestLine.empty()) {
                    reader->requestLine = text;
                } else if (text.empty()) {
                    reader->server->respond(reader->connection, reader->requestLine);
                    done(reader);
                    return;
                }
                readLine(reader);
            },
            reader);
    }

    static void done(Reader* reader)
    {
        g_object_unref(reader->input);
        g_object_unref(reader->connection);
        delete reader;
    }

    static void send(GSocketConnection* connection, const std::string& bytes)
    {
        // Blocks until the bytes are written; a failure, such as a client that has gone, is
        // ignored.
        g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)), bytes.data(), bytes.size(),
            nullptr, nullptr, nullptr);
    }

    // Consumes one reference, so the caller must own it.
    static void close(GSocketConnection* connection)
    {
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        g_object_unref(connection);
    }

    void respond(GSocketConnection* connection, const std::string& requestLine)
    {
        std::string path;
        // For "GET /a.bin HTTP/1.1" the spaces are at 3 and 10, so this takes 6 characters from 4:
        // "/a.bin". Without any space the path stays empty. A query string would remain part of
        // the path.
        if (auto first = requestLine.find(' '); first != std::string::npos)
            path = requestLine.substr(first + 1, requestLine.find(' ', first + 1) - first - 1);
        // A reference for the response itself: the reader gives up its own right after this
        // returns, while a held connection must live on. close() releases it.
        g_object_ref(connection);
        if (path == "/") {
            const std::string page = "<!doctype html><title>downloads</title><body></body>";
            send(connection, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                    + std::to_string(page.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + page);
            close(connection);
            return;
        }
        auto found = m_files.find(path);
        if (found == m_files.end()) {
            send(connection, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            close(connection);
            return;
        }
        const File& file = found->second;
        // The length announced is that of the whole body even for a held file, which is why
        // closing after half of it looks like a broken transfer to the client.
        send(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                + std::to_string(file.body.size()) + "\r\nContent-Disposition: " + file.disposition
                + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
        if (!file.held) {
            send(connection, file.body);
            close(connection);
            return;
        }
        send(connection, file.body.substr(0, file.body.size() / 2));
        m_held[path].push_back(connection);
    }

    void release(const std::string& path, bool sendRest)
    {
        // Throws std::out_of_range if the path was never held, and the logic_error below if all
        // its transfers are already released.
        auto& connections = m_held.at(path);
        if (connections.empty())
            throw std::logic_error("nothing held for " + path);
        GSocketConnection* connection = connections.front();
        connections.erase(connections.begin());
        if (sendRest) {
            const std::string& body = m_files.at(path).body;
            // Halving rounds down in both places, so the parts meet: of 5 bytes, 2 went out first
            // and 3 follow. The body is looked up again here, so it must not be replaced while a
            // transfer is held.
            send(connection, body.substr(body.size() / 2));
        }
        close(connection);
    }

    GSocketService* m_service;
    int m_port = 0;
    std::map<std::string, File> m_files;
    // Connections in the order they were parked, oldest first; each entry owns a reference.
    std::map<std::string, std::vector<GSocketConnection*>> m_held;
};

} // namespace quillmar::testing
