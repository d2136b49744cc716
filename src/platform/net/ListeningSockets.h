#pragma once

// Whether a TCP socket of this machine's network namespace listens on a loopback port, asked
// of the kernel's socket diagnostics (netlink, listening sockets only) without connecting to
// anything. Cheap enough to ask every few milliseconds (the text tables in /proc/net walk
// every socket of the machine and cost milliseconds); a probe stays the judge of what listens.

#include <cstdint>

namespace quillmar {

enum class PortListening { No, Yes, Unknown };

class ListeningSockets {
public:
    // Whether something listens where a connection to 127.0.0.1:port would land (127.0.0.1,
    // any IPv4 address, or an IPv6 socket on any address or on IPv4-mapped 127.0.0.1).
    // Unknown when the kernel cannot be asked.
    static PortListening onLoopbackPort(std::int64_t port);
};

} // namespace quillmar
