// Handing files to the desktop: the file manager over D-Bus, and the default application for
// a folder when no file manager answers. Both are real: a file manager service owned by this
// test on the session bus, and a desktop entry that records what it was asked to open.

#include "platform/system/GioWorkspace.h"
#include "platform/async/MainContext.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <gio/gio.h>

using namespace quillmar;
using namespace quillmar::testing;

namespace {

std::string fileUri(const std::filesystem::path& path)
{
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string text = uri;
    g_free(uri);
    return text;
}

// Makes the folder handler of this process a shell script that writes its argument to `record`.
void installFolderHandler(const std::filesystem::path& record)
{
    auto dataHome = makeTemporaryFolder("quillmar-xdg");
    std::filesystem::create_directories(dataHome / "applications");
    std::ofstream(dataHome / "applications/recording-files.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recording files\n"
        << "Exec=/bin/sh -c 'printf %s \"$1\" > " << record.string() << "' sh %u\n"
        << "MimeType=inode/directory;\n";
    std::ofstream(dataHome / "applications/mimeapps.list")
        << "[Default Applications]\ninode/directory=recording-files.desktop\n";
    setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    setenv("XDG_CONFIG_HOME", dataHome.c_str(), 1);
    setenv("XDG_DATA_DIRS", dataHome.c_str(), 1);
}

std::string readAll(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(GioWorkspace, RevealsThroughTheFileManagerService)
{
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        GTEST_SKIP() << "no session bus (the test command provides one)";

    static const char* introspection = "<node><interface name='org.freedesktop.FileManager1'>"
                                       "<method name='ShowItems'><arg type='as' direction='in'/>"
                                       "<arg type='s' direction='in'/></method></interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    std::vector<std::string> shown;
    GDBusInterfaceVTable vtable {};
    vtable.method_call = [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer data) {
        GVariantIter* uris = nullptr;
        const char* startup = nullptr;
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        const char* uri = nullptr;
        while (g_variant_iter_next(uris, "&s", &uri))
            static_cast<std::vector<std::string>*>(data)->push_back(uri);
        g_variant_iter_free(uris);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    };
    guint object = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
        &shown, nullptr, nullptr);
    guint name = g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(runMainContextUntil([&] {
        GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", "org.freedesktop.FileManager1"), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        gboolean has = FALSE;
        g_variant_get(owner, "(b)", &has);
        g_variant_unref(owner);
        return has;
    }, std::chrono::seconds(5)));

    auto folder = makeTemporaryFolder("quillmar-logs") / "Quillmar";
    GioWorkspace().revealInFileManager(folder);
    EXPECT_TRUE(runMainContextUntil([&] { return !shown.empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(shown, std::vector<std::string> { fileUri(folder) });

    g_bus_unown_name(name);
    g_dbus_connection_unregister_object(bus, object);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
}

TEST(GioWorkspace, OpensTheFolderWhenNoFileManagerAnswers)
{
    // No session bus at all: the test command's bus is shared with the test above, whose file
    // manager service would otherwise take this call when both run at once.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    auto record = makeTemporaryFolder("quillmar-record") / "opened.txt";
    installFolderHandler(record);
    auto folder = makeTemporaryFolder("quillmar-logs");
    // No file manager service to ask: the folder opens directly.
    GioWorkspace().revealInFileManager(folder);
    EXPECT_TRUE(runMainContextUntil([&] { return !readAll(record).empty(); }, std::chrono::seconds(10)));
    std::string opened = readAll(record);
    EXPECT_TRUE(opened == fileUri(folder) || opened == folder.string()) << opened;
}

} // namespace
