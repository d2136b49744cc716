#include "webview/PageScripts.h"

#include <gio/gio.h>

// Made by glib-compile-resources from scripts/page-scripts.gresource.xml, registered on first
// use rather than by a constructor at load time.
extern "C" void quillmar_page_scripts_register_resource(void);
extern "C" GResource* quillmar_page_scripts_get_resource(void);

namespace quillmar {

namespace {

GResource* scriptsResource()
{
    static GResource* resource = [] {
        quillmar_page_scripts_register_resource();
        return quillmar_page_scripts_get_resource();
    }();
    return resource;
}

std::string scriptText(const char* name)
{
    std::string path = std::string("/io/quillmar/Quillmar/webview/scripts/") + name;
    GError* error = nullptr;
    GBytes* bytes = g_resource_lookup_data(scriptsResource(), path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    // The build compiles every script in; without one the web view would silently lose what
    // it watches for, so a broken build stops here.
    if (!bytes)
        g_error("The page script %s is not in the program: %s", path.c_str(), error->message);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data, size);
    g_bytes_unref(bytes);
    return text;
}

} // namespace

std::string PageScripts::linkWatcher()
{
    return scriptText("link-watcher.js");
}

std::string PageScripts::fileInputWatcher()
{
    return scriptText("file-input-watcher.js");
}

} // namespace quillmar
