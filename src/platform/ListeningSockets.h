#pragma once

// Whether a TCP socket of this machine's network namespace listens on a loopback port, read
// from the kernel's socket tables (/proc/net/tcp and tcp6) without connecting to anything.
// Cheap enough to ask every few milliseconds; a probe stays the judge of what listens.

#include <cstdint>
#include <string_view>

namespace quillmar {

enum class PortListening { No, Yes, Unknown };

class ListeningSockets {
public:
    // Whether something listens where a connection to 127.0.0.1:port would land (127.0.0.1,
    // any IPv4 address, or any IPv6 address that accepts IPv4 too). Unknown when the tables
    // cannot be read.
    static PortListening onLoopbackPort(std::int64_t port);

    // The same question for the text of one table (the /proc/net/tcp or tcp6 format).
    static bool tableListensOn(std::string_view table, std::int64_t port, bool ipv6);
};

} // namespace quillmar
