/*
 * Gives tests real folders, ports and processes to work with, and a bounded way to drive GLib's
 * default main context. Folder and port helpers throw when the system refuses, so a test stops
 * there instead of running on a bad path or port.
 */
#include "support/TestEnvironment.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <glib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillmar::testing {

std::filesystem::path makeTemporaryFolder(const std::string& prefix)
{
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string and
    // afterwards holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

std::filesystem::path temporaryHome()
{
    // The static initialiser runs once; later calls return the same folder and leave HOME alone.
    static const std::filesystem::path home = [] {
        auto folder = makeTemporaryFolder("quillmar-home");
        setenv("HOME", folder.c_str(), 1);
        return folder;
    }();
    return home;
}

std::int64_t unusedPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then reads back the choice.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("no free loopback port");
    }
    close(fd); // nothing listens on it once closed
    return ntohs(address.sin_port);
}

bool runMainContextUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        // Sleeps only when no event was ready, so a busy loop is drained without delay.
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool processExists(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    if (!(status >> pidText >> name >> state))
        return false;
    return state != "Z" && state != "X";
}

} // namespace quillmar::testing
