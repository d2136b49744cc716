/*
 * Hands files, folders and URIs to the desktop, without waiting for the application that opens
 * them. Both open methods end in one asynchronous launch, whose failure is only logged. Revealing
 * an item asks the file manager over the session bus and drops to that same launch, with a folder,
 * when there is no bus or the call fails.
 */
#include "platform/system/GioWorkspace.h"

#include <system_error>

#include <gio/gio.h>

namespace quillmar {

namespace {

void launchDefaultForUri(const std::string& uri)
{
    // Asynchronous: a slow or missing handler must not hold the main thread.
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
                g_message("could not open %s: %s", static_cast<char*>(data), error->message);
                g_error_free(error);
            }
            g_free(data);
        },
        g_strdup(uri.c_str()));
}

std::string fileUri(const std::filesystem::path& path)
{
    // GLib gives null for a relative path, which has no file URI; the result is then an empty
    // string.
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string text = uri ? uri : "";
    g_free(uri);
    return text;
}

} // namespace

void GioWorkspace::openFile(const std::filesystem::path& file)
{
    launchDefaultForUri(fileUri(file));
}

void GioWorkspace::openUri(const std::string& uri)
{
    launchDefaultForUri(uri);
}

void GioWorkspace::revealInFileManager(const std::filesystem::path& item)
{
    struct Request {
        std::string itemUri;
        std::string folderUri;
    };
    // Without a file manager service, open the folder itself, or the one holding the file.
    std::error_code error;
    // For /home/a/b.txt this is /home/a. A failed check counts as "not a folder" and gives the
    // parent too.
    auto fallback = std::filesystem::is_directory(item, error) ? item : item.parent_path();
    // On the heap because the reply arrives after this method has returned; either the early
    // return or the callback deletes it.
    auto* request = new Request { fileUri(item), fileUri(fallback) };

    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
        launchDefaultForUri(request->folderUri);
        delete request;
        return;
    }
    const char* uris[] = { request->itemUri.c_str(), nullptr };
    // After 5000 ms without a reply the call fails, and the callback opens the folder.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* request = static_cast<Request*>(data);
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply) {
                g_variant_unref(reply);
            } else {
                // No file manager service on this desktop: open the folder instead.
                g_error_free(error);
                launchDefaultForUri(request->folderUri);
            }
            delete request;
        },
        request);
    g_object_unref(bus);
}

} // namespace quillmar
