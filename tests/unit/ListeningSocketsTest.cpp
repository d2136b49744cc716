/*
 * Checks how a kernel socket table is searched for a listener on a port that IPv4 loopback
 * connections can reach. The tables are constants, so no socket is opened and the result does not
 * depend on the machine.
 */
#include "platform/ListeningSockets.h"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

// Lines as the kernel prints them (port 48852 is BED4).
constexpr const char* ipv4Table =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:BED4 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 100 0 0 10 0\n"
    "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2 1 0 100 0 0 10 0\n"
    "   2: 0100007F:1F91 0100007F:BED5 01 00000000:00000000 00:00000000 00000000     0        0 3 1 0 20 4 30 10 -1\n"
    "   3: 0200A8C0:1F92 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4 1 0 100 0 0 10 0\n";
// The three rows separate the cases that matter for IPv6: the any address and the IPv4-mapped
// loopback take IPv4 connections, while the plain IPv6 loopback does not.
constexpr const char* ipv6Table =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue\n"
    "   0: 00000000000000000000000000000000:2000 00000000000000000000000000000000:0000 0A 00000000:00000000\n"
    "   1: 0000000000000000FFFF00000100007F:2001 00000000000000000000000000000000:0000 0A 00000000:00000000\n"
    "   2: 00000000000000000000000001000000:2002 00000000000000000000000000000000:0000 0A 00000000:00000000\n";

TEST(ListeningSocketsTest, TableLines)
{
    struct Case {
        const char* what;
        const char* table;
        bool ipv6;
        std::int64_t port;
        bool listens;
    };
    // Ports in the tables are hexadecimal: 8080 is 1F90. Port 48853 is BED5, which occurs only as
    // the remote side of an established connection, so the local column has to be matched. Port
    // 8081 has the right local address, but state 01 instead of the listening state 0A.
    const Case cases[] = {
        { "127.0.0.1, listening", ipv4Table, false, 48852, true },
        { "any IPv4 address, listening", ipv4Table, false, 8080, true },
        { "a connection from the port is no listener", ipv4Table, false, 48853, false },
        { "established, not listening", ipv4Table, false, 8081, false },
        { "another address only", ipv4Table, false, 8082, false },
        { "nothing on the port", ipv4Table, false, 9, false },
        { "any IPv6 address takes IPv4 too", ipv6Table, true, 8192, true },
        { "IPv4-mapped loopback", ipv6Table, true, 8193, true },
        { "IPv6 loopback only", ipv6Table, true, 8194, false },
        { "no port", ipv4Table, false, 0, false },
        { "empty table", "", false, 48852, false },
        { "heading only", "  sl  local_address\n", false, 48852, false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(ListeningSockets::tableListensOn(c.table, c.port, c.ipv6), c.listens) << c.what;
}

} // namespace
} // namespace quillmar
