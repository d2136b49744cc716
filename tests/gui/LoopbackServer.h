/*
 * Answers requests through one handler that first records the request, then picks a response: the
 * test's route for the path, else the fixture file of that name, else a 404. The constructor
 * already listens, so port() and url() hold from then on, but answers go out only while the main
 * context runs. Handler and test share the routes and records without a lock, so both belong on
 * that context's thread. Routes are looked up per request and may be added between requests.
 */
#pragma once

// A small HTTP server on 127.0.0.1 and a free port, inside the test process, running on the
// main context: fixture pages from tests/gui/fixtures, routes made by the test, and a record
// of every request, so a test can tell that a refused navigation never reached the server.

#include <libsoup/soup.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmar::testing {

class LoopbackServer {
public:
    struct Response {
        int status = 200;
        std::string contentType = "text/html; charset=utf-8";
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        bool hang = false; // never answer
    };

    LoopbackServer()
        : m_server(soup_server_new(nullptr, nullptr))
    {
        // The null path makes this the handler for all paths. It keeps `this` as a bare pointer,
        // so the object must stay where it is; hence no copies.
        soup_server_add_handler(m_server, nullptr, &LoopbackServer::handle, this, nullptr);
        GError* error = nullptr;
        if (!soup_server_listen_local(m_server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
            std::string message = error->message;
            g_error_free(error);
            throw std::runtime_error("cannot listen: " + message);
        }
        // Port 0 let the system choose, so the real port is read back. The list and its URIs
        // belong to the caller.
        GSList* uris = soup_server_get_uris(m_server);
        m_port = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~LoopbackServer()
    {
        soup_server_disconnect(m_server);
        g_object_unref(m_server);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:" + port + path
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

    // Matched without the query: a route for "/a" also answers "/a?x=1". A second call for a path
    // replaces the first.
    void route(const std::string& path, Response response) { m_routes[path] = std::move(response); }

    // Paths asked for so far, in order ("/x?y" keeps its query).
    const std::vector<std::string>& requests() const { return m_requests; }
    // Compares the whole recorded string: after a request for "/x?y", "/x" alone is not found.
    bool wasAskedFor(const std::string& path) const
    {
        for (const auto& request : m_requests) {
            if (request == path)
                return true;
        }
        return false;
    }
    // Bodies of POST requests, by path.
    const std::multimap<std::string, std::string>& posts() const { return m_posts; }

private:
    static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data)
    {
        auto* self = static_cast<LoopbackServer*>(data);
        GUri* uri = soup_server_message_get_uri(message);
        std::string full = path;
        if (const char* query = g_uri_get_query(uri))
            full += std::string("?") + query;
        self->m_requests.push_back(full);
        if (std::string(soup_server_message_get_method(message)) == "POST") {
            SoupMessageBody* body = soup_server_message_get_request_body(message);
            // Keyed by the path without its query, unlike m_requests. The explicit length keeps
            // null bytes in the body.
            self->m_posts.emplace(path, std::string(body->data ? body->data : "", body->length));
        }

        Response response;
        if (auto found = self->m_routes.find(path); found != self->m_routes.end()) {
            response = found->second;
        } else if (auto file = fixture(path)) {
            response.body = *file;
            if (std::string(path).ends_with(".js"))
                response.contentType = "text/javascript";
            else if (std::string(path).ends_with(".css"))
                response.contentType = "text/css";
            else if (std::string(path).ends_with(".json"))
                response.contentType = "application/json";
        } else {
            response.status = 404;
            response.contentType = "text/plain";
            response.body = "not found";
        }
        // The request is already recorded here. A paused message is never resumed, so the client
        // goes on waiting.
        if (response.hang) {
            soup_server_message_pause(message);
            return;
        }
        soup_server_message_set_status(message, static_cast<guint>(response.status), nullptr);
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
        for (const auto& [name, value] : response.headers)
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        // Set after the route's headers, so it overrides a Cache-Control among them and repeated
        // loads ask the server again.
        soup_message_headers_replace(headers, "Cache-Control", "no-store");
        // Copied, since `response` ends with this call.
        soup_server_message_set_response(message, response.contentType.c_str(), SOUP_MEMORY_COPY,
            response.body.data(), response.body.size());
    }

    static std::optional<std::string> fixture(const std::string& path)
    {
        if (path.find("..") != std::string::npos)
            return std::nullopt;
        // Drops the leading slash: an absolute right-hand path would replace the fixtures
        // directory instead of extending it.
        std::filesystem::path file = std::filesystem::path(QUILLMAR_TESTS_DIR) / "gui" / "fixtures" / path.substr(1);
        std::ifstream in(file, std::ios::binary);
        // "/" alone would name the directory itself, so it counts as no fixture and needs a route.
        if (path.size() < 2 || !in)
            return std::nullopt;
        std::ostringstream contents;
        contents << in.rdbuf();
        return contents.str();
    }

    SoupServer* m_server;
    int m_port = 0;
    std::map<std::string, Response> m_routes;
    std::vector<std::string> m_requests;
    std::multimap<std::string, std::string> m_posts;
};

} // namespace quillmar::testing
