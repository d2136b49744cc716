#include "platform/ListeningSockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillmar {
namespace {

TEST(ListeningSocketsRealTest, RealSocketOnLoopback)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::int64_t port = ntohs(address.sin_port);
    // Bound but not yet listening: a connection would be refused.
    EXPECT_EQ(ListeningSockets::onLoopbackPort(port), PortListening::No);
    ASSERT_EQ(listen(fd, 1), 0);
    EXPECT_EQ(ListeningSockets::onLoopbackPort(port), PortListening::Yes);
    close(fd);
    EXPECT_EQ(ListeningSockets::onLoopbackPort(port), PortListening::No);
}

} // namespace
} // namespace quillmar
