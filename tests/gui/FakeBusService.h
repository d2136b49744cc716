#pragma once

// A small D-Bus service for tests: one object with one interface, owned under a well-known
// name on the session bus, answering from a thread and a connection of its own. GTK calls some
// services synchronously from the main thread, so the service must not need that thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

namespace quillmar::testing {

class FakeBusService {
public:
    // Gives the reply's parameters (a tuple, or nullptr for none) for a call of `method`.
    using Handler = std::function<GVariant*(const std::string& method, GVariant* parameters)>;

    // The node, context and loop must exist before the thread starts, since run() uses them at
    // once. The wait ends after 10 seconds at the latest and reports no failure, so callers check
    // ready().
    FakeBusService(std::string name, std::string path, const std::string& introspection, Handler handler)
        : m_name(std::move(name))
        , m_path(std::move(path))
        , m_handler(std::move(handler))
    {
        m_node = g_dbus_node_info_new_for_xml(introspection.c_str(), nullptr);
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        m_thread = std::thread([this] { run(); });
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_ready; });
    }

    ~FakeBusService()
    {
        g_main_loop_quit(m_loop);
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
        g_dbus_node_info_unref(m_node);
    }

    FakeBusService(const FakeBusService&) = delete;
    FakeBusService& operator=(const FakeBusService&) = delete;

    // Whether the service owns its name and answers.
    bool ready()
    {
        std::lock_guard lock(m_mutex);
        return m_owned;
    }

    // Every call so far, as "Method (parameters as GVariant text)".
    std::vector<std::string> calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    // Sends a signal of the service's interface from its object to everyone listening.
    void emitSignal(const char* signal, GVariant* parameters)
    {
        // A null destination broadcasts the signal. It needs an open connection, so call it only
        // once ready() is true; the flush sends the message out before returning.
        g_dbus_connection_emit_signal(m_connection, nullptr, m_path.c_str(), m_node->interfaces[0]->name, signal,
            parameters, nullptr);
        g_dbus_connection_flush_sync(m_connection, nullptr, nullptr);
    }

private:
    void run()
    {
        // Makes this context the thread's default, so that the method and name callbacks
        // registered below are dispatched by m_loop here.
        g_main_context_push_thread_default(m_context);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (address) {
            // A connection of its own rather than the process-wide shared one, so the service
            // appears on the bus as a separate peer.
            m_connection = g_dbus_connection_new_for_address_sync(address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                    | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            g_free(address);
        }
        guint object = 0, owner = 0;
        if (m_connection) {
            GDBusInterfaceVTable vtable {};
            vtable.method_call = [](GDBusConnection*, const char*, const char*, const char*, const char* method,
                                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<FakeBusService*>(data);
                // Printed with type annotations: a call of Foo with one uint32 of 5 is recorded as
                // "Foo (uint32 5,)".
                gchar* text = g_variant_print(parameters, TRUE);
                {
                    std::lock_guard lock(self->m_mutex);
                    self->m_calls.push_back(std::string(method) + " " + text);
                }
                g_free(text);
                // The handler runs on the service thread with the lock already released, so it may
                // call calls() itself, but any test state it touches needs its own protection.
                g_dbus_method_invocation_return_value(invocation, self->m_handler(method, parameters));
            };
            object = g_dbus_connection_register_object(m_connection, m_path.c_str(), m_node->interfaces[0], &vtable,
                this, nullptr, nullptr);
            owner = g_bus_own_name_on_connection(m_connection, m_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                +[](GDBusConnection*, const char*, gpointer data) {
                    auto* self = static_cast<FakeBusService*>(data);
                    std::lock_guard lock(self->m_mutex);
                    self->m_owned = self->m_ready = true;
                    self->m_changed.notify_all();
                },
                +[](GDBusConnection*, const char*, gpointer data) {
                    auto* self = static_cast<FakeBusService*>(data);
                    std::lock_guard lock(self->m_mutex);
                    // GLib also calls this when the name cannot be taken at all; the constructor
                    // then stops waiting with m_owned still false.
                    self->m_ready = true;
                    self->m_changed.notify_all();
                },
                this, nullptr);
        } else {
            // Without a connection no name callback will ever come, so the waiting constructor is
            // woken from here.
            std::lock_guard lock(m_mutex);
            m_ready = true;
            m_changed.notify_all();
        }
        if (m_connection) {
            g_main_loop_run(m_loop);
            g_bus_unown_name(owner);
            g_dbus_connection_unregister_object(m_connection, object);
            g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
            g_object_unref(m_connection);
        }
        g_main_context_pop_thread_default(m_context);
    }

    std::string m_name;
    std::string m_path;
    Handler m_handler;
    GDBusNodeInfo* m_node = nullptr;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_connection = nullptr;
    std::thread m_thread;
    // Guards m_ready, m_owned and m_calls, which both threads use.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Means that the attempt to start has ended, well or not; m_owned tells whether the name was
    // obtained.
    bool m_ready = false;
    bool m_owned = false;
    std::vector<std::string> m_calls;
};

} // namespace quillmar::testing
