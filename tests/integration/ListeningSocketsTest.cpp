#include "platform/net/ListeningSockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillmar {
namespace {

TEST(ListeningSocketsTest, IPv4Loopback)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The kernel hands the port over in network byte order.
    std::int64_t port = ntohs(address.sin_port);
    // Bound but not yet listening: a connection would be refused.
    EXPECT_EQ(ListeningSockets::onLoopbackPort(port), PortListening::No);
    ASSERT_EQ(listen(fd, 1), 0);
    EXPECT_EQ(ListeningSockets::onLoopbackPort(port), PortListening::Yes);
    close(fd);
    EXPECT_EQ(ListeningSockets::onLoopbackPort(port), PortListening::No);
}

// An IPv6 socket on any address (dual-stack) takes connections to 127.0.0.1 too; one on ::1
// does not.
TEST(ListeningSocketsTest, IPv6)
{
    for (bool any : { true, false }) {
        int fd = socket(AF_INET6, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        int off = 0;
        // This has to come before bind; the system default may differ, and with the option on the
        // any-address case would not take IPv4 connections.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        address.sin6_addr = any ? in6addr_any : in6addr_loopback;
        // The skip returns from the test, so the descriptor is closed first.
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            GTEST_SKIP() << "no IPv6 here";
        }
        socklen_t length = sizeof address;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        ASSERT_EQ(listen(fd, 1), 0);
        EXPECT_EQ(ListeningSockets::onLoopbackPort(ntohs(address.sin6_port)), any ? PortListening::Yes : PortListening::No)
            << (any ? "any address" : "::1");
        close(fd);
    }
}

// Cutting these numbers to 16 bits would turn 65536 into 0 and -1 into 65535, a real port.
TEST(ListeningSocketsTest, PortsThatCannotBe)
{
    EXPECT_EQ(ListeningSockets::onLoopbackPort(0), PortListening::No);
    EXPECT_EQ(ListeningSockets::onLoopbackPort(65536), PortListening::No);
    EXPECT_EQ(ListeningSockets::onLoopbackPort(-1), PortListening::No);
}

} // namespace
} // namespace quillmar
