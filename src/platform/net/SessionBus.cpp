/*
 * Decides whether a D-Bus session address leads anywhere and, if not, replaces it in the
 * environment. settleEnvironment passes two variables to settledAddress, which tests a given
 * address through reachability or, without one, tries the bus socket in the runtime directory.
 * reachability splits the address into entries, parseEntry decodes each, and reachEntry picks the
 * Unix or TCP attempt, both of which end in tryConnect. A result of Unknown leaves the variable
 * untouched, so only an address shown to be dead is overwritten.
 */
#include "platform/net/SessionBus.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gio/gio.h>

namespace quillmar::SessionBus {

namespace {

constexpr const char* disabledAddress = "disabled:";
// Applies to each TCP attempt separately, so an address with several silent TCP entries waits this
// long for each of them.
constexpr int tcpConnectTimeoutMilliseconds = 250;

// One entry of an address, with values already unescaped: "unix:path=/run/a%20b" becomes transport
// "unix" and path "/run/a b".
struct Entry {
    std::string transport;
    std::map<std::string, std::string> keys;
};

// Undoes the %XX escapes of a D-Bus address value; nothing on a bad escape.
std::optional<std::string> unescape(std::string_view text)
{
    std::string result;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '%') {
            result += text[index];
            continue;
        }
        // Two characters must follow the percent sign: in "%4" index 0 plus 2 reaches the size 2,
        // so the value is rejected.
        if (index + 2 >= text.size())
            return std::nullopt;
        char hex[3] = { text[index + 1], text[index + 2], 0 };
        char* end = nullptr;
        long value = std::strtol(hex, &end, 16);
        if (end != hex + 2)
            return std::nullopt;
        result += static_cast<char>(value);
        index += 2;
    }
    return result;
}

// Splits "transport:key=value,..." into its parts. A missing colon, an empty transport, an empty
// key or a bad escape rejects the whole entry, while an entry without keys, such as "autolaunch:",
// is accepted.
std::optional<Entry> parseEntry(std::string_view text)
{
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    Entry entry { std::string(text.substr(0, colon)), {} };
    std::string_view rest = text.substr(colon + 1);
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view pair = rest.substr(0, comma);
        auto equals = pair.find('=');
        if (equals == std::string_view::npos || equals == 0)
            return std::nullopt;
        // Unescaping comes after the splitting, so an escaped comma (%2C) stays part of the value
        // instead of ending it.
        auto value = unescape(pair.substr(equals + 1));
        if (!value)
            return std::nullopt;
        // A repeated key keeps its last value.
        entry.keys[std::string(pair.substr(0, equals))] = *value;
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return entry;
}

// Connects without blocking for long: a local socket answers at once, a TCP port within the time-out.
Reach tryConnect(int family, const sockaddr* address, socklen_t length)
{
    // Failing to create a socket says nothing about the address, so the answer is Unknown and not
    // Unreachable.
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Reach::Unknown;
    Reach reach = Reach::Unreachable;
    if (connect(fd, address, length) == 0) {
        reach = Reach::Reachable;
    } else if (errno == EAGAIN) {
        // A local listener with a full backlog: it exists and will take the connection later.
        reach = Reach::Reachable;
    } else if (errno == EINPROGRESS) {
        pollfd entry { fd, POLLOUT, 0 };
        int error = 0;
        socklen_t size = sizeof error;
        // A refused connection also wakes the poll, so SO_ERROR has to tell success from failure.
        // When the time runs out, poll returns 0 and the entry stays Unreachable.
        if (poll(&entry, 1, tcpConnectTimeoutMilliseconds) > 0
            && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
            reach = Reach::Reachable;
    }
    close(fd);
    return reach;
}

// Tries a Unix socket given by file path or by abstract name. An abstract name is marked by a
// leading zero byte, which the zeroed address already holds at position 0.
Reach reachUnixSocket(const std::string& name, bool abstract)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::size_t offset = abstract ? 1 : 0;
    // Leaves room for the byte added to the name: the leading zero of an abstract name or the
    // terminator of a path. Longer names would overrun sun_path in the copy below.
    if (name.empty() || name.size() + offset >= sizeof address.sun_path)
        return Reach::Unreachable;
    std::memcpy(address.sun_path + offset, name.data(), name.size());
    // The length of an abstract address is part of its name, so no terminator is counted. The
    // six-character name "/tmp/x" adds 7 bytes to the offset of sun_path either way: 1 + 6 when
    // abstract, 6 + 1 as a path.
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));
    return tryConnect(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length);
}

Reach reachTcp(const Entry& entry)
{
    auto host = entry.keys.find("host");
    auto port = entry.keys.find("port");
    if (port == entry.keys.end())
        return Reach::Unreachable;
    // inet_pton below takes numeric addresses only, so a missing host or "localhost" is turned
    // into one first.
    std::string hostName = host == entry.keys.end() ? "localhost" : host->second;
    if (hostName == "localhost")
        hostName = "127.0.0.1";
    char* end = nullptr;
    long number = std::strtol(port->second.c_str(), &end, 10);
    // The whole text must be a number: "80x" leaves end at the "x" and is refused. The range check
    // also keeps the narrowing to 16 bits from wrapping.
    if (port->second.empty() || *end || number < 1 || number > 65535)
        return Reach::Unreachable;

    // Only numeric addresses are tried: a name would need a look-up that may block.
    sockaddr_in v4 {};
    sockaddr_in6 v6 {};
    if (inet_pton(AF_INET, hostName.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(number));
        return tryConnect(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    }
    if (inet_pton(AF_INET6, hostName.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(number));
        return tryConnect(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    }
    // A host name may well lead to a bus, so it is not reported as dead.
    return Reach::Unknown;
}

Reach reachEntry(const Entry& entry)
{
    if (entry.transport == "unix") {
        // When an entry has both keys, path wins and abstract is not tried.
        if (auto path = entry.keys.find("path"); path != entry.keys.end())
            return reachUnixSocket(path->second, false);
        if (auto name = entry.keys.find("abstract"); name != entry.keys.end())
            return reachUnixSocket(name->second, true);
        // tmpdir=, dir= and runtime= describe where a server listens, not where to connect.
        return Reach::Unknown;
    }
    if (entry.transport == "tcp" || entry.transport == "nonce-tcp")
        return reachTcp(entry);
    return Reach::Unknown;
}

} // namespace

// The first entry that connects decides, and later ones are not tried. Otherwise a single Unknown
// outweighs any number of dead entries: "unix:path=/gone;autolaunch:" gives Unknown. Empty
// entries, as in "a:;;b:", are skipped.
Reach reachability(std::string_view address)
{
    if (address.empty())
        return Reach::Unreachable;
    bool unknown = false;
    while (!address.empty()) {
        auto semicolon = address.find(';');
        std::string_view text = address.substr(0, semicolon);
        if (!text.empty()) {
            auto entry = parseEntry(text);
            Reach reach = entry ? reachEntry(*entry) : Reach::Unreachable;
            if (reach == Reach::Reachable)
                return Reach::Reachable;
            unknown = unknown || reach == Reach::Unknown;
        }
        if (semicolon == std::string_view::npos)
            break;
        address.remove_prefix(semicolon + 1);
    }
    return unknown ? Reach::Unknown : Reach::Unreachable;
}

// An address is replaced only when it is Unreachable. The value "disabled:" itself parses as a
// transport that cannot be tried, gives Unknown and is left alone, so settling a second time
// changes nothing.
std::optional<std::string> settledAddress(const char* current, const char* runtimeDirectory)
{
    if (current && *current) {
        if (reachability(current) == Reach::Unreachable)
            return std::string(disabledAddress);
        return std::nullopt;
    }
    // Unset (or empty): the per-user bus, where the session has one, named explicitly so that
    // every reader of the variable agrees on it.
    if (runtimeDirectory && *runtimeDirectory) {
        std::string socket = std::string(runtimeDirectory) + "/bus";
        if (reachUnixSocket(socket, false) == Reach::Reachable) {
            // The connection test needs the raw path, the address an escaped one: a comma or
            // semicolon in the directory name would otherwise be read as a separator.
            char* escaped = g_dbus_address_escape_value(socket.c_str());
            std::string address = std::string("unix:path=") + escaped;
            g_free(escaped);
            return address;
        }
    }
    return std::string(disabledAddress);
}

// Reads both variables and writes back only when settledAddress returns a value, overwriting what
// was there.
void settleEnvironment()
{
    if (auto address = settledAddress(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("XDG_RUNTIME_DIR")))
        setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
}

} // namespace quillmar::SessionBus
