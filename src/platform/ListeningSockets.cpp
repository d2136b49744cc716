/*
 * Reads the kernel's TCP tables as text and looks for a listening socket on a given port.
 * onLoopbackPort() loads the IPv4 table, then the IPv6 one if needed, and tableListensOn() checks
 * state, port and address line by line.
 */
#include "platform/ListeningSockets.h"

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace quillmar {

namespace {

constexpr std::string_view listenState = "0A";

// Local addresses, as the tables print them, that take connections to 127.0.0.1.
constexpr std::string_view ipv4Addresses[] = { "0100007F", "00000000" };
constexpr std::string_view ipv6Addresses[] = { "00000000000000000000000000000000",
    "0000000000000000FFFF00000100007F" };

bool readWhole(const char* path, std::string& text)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[16384];
    ssize_t count;
    while ((count = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(count));
    close(fd);
    // A read error ends the loop with -1 and gives false, though text may already hold part of the
    // file.
    return count == 0;
}

} // namespace

bool ListeningSockets::tableListensOn(std::string_view table, std::int64_t port, bool ipv6)
{
    if (port < 1 || port > 65535)
        return false;
    char portText[8];
    // Upper case and padded to four digits like the table: 8080 becomes ":1F90", 80 becomes
    // ":0050".
    std::snprintf(portText, sizeof portText, ":%04X", static_cast<unsigned>(port));
    std::size_t lineStart = table.find('\n'); // the heading
    while (lineStart != std::string_view::npos && lineStart + 1 < table.size()) {
        std::size_t lineEnd = table.find('\n', lineStart + 1);
        std::string_view line = table.substr(lineStart + 1,
            lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart - 1);
        // Advanced before any continue below, or a skipped line would be read forever. After a
        // last line without a newline it is npos, which ends the loop.
        lineStart = lineEnd;
        // "  sl  local_address rem_address   st ..."
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::size_t localStart = line.find_first_not_of(' ', colon + 1);
        std::size_t localEnd = line.find(' ', localStart);
        std::size_t remoteStart = line.find_first_not_of(' ', localEnd);
        std::size_t remoteEnd = line.find(' ', remoteStart);
        std::size_t stateStart = line.find_first_not_of(' ', remoteEnd);
        // A search starting at npos gives npos again, so a line cut short anywhere before the
        // state column shows up in stateStart.
        if (localStart == std::string_view::npos || stateStart == std::string_view::npos)
            continue;
        if (line.substr(stateStart, 2) != listenState)
            continue;
        std::string_view local = line.substr(localStart, localEnd - localStart);
        // For "0100007F:1F90" the port part is ":1F90", colon included, and the address is
        // "0100007F".
        std::size_t portColon = local.rfind(':');
        if (portColon == std::string_view::npos || local.substr(portColon) != portText)
            continue;
        std::string_view address = local.substr(0, portColon);
        if (ipv6) {
            for (auto candidate : ipv6Addresses)
                if (address == candidate)
                    return true;
        } else {
            for (auto candidate : ipv4Addresses)
                if (address == candidate)
                    return true;
        }
    }
    return false;
}

PortListening ListeningSockets::onLoopbackPort(std::int64_t port)
{
    std::string table;
    if (!readWhole("/proc/net/tcp", table))
        return PortListening::Unknown;
    if (tableListensOn(table, port, false))
        return PortListening::Yes;
    std::string table6;
    // A machine without IPv6 has no such table.
    if (readWhole("/proc/net/tcp6", table6) && tableListensOn(table6, port, true))
        return PortListening::Yes;
    // Also the answer when the IPv6 table cannot be read or the port is outside 1 to 65535; only a
    // failed read of the IPv4 table gives Unknown.
    return PortListening::No;
}

} // namespace quillmar
