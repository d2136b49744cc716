/*
 * Checks how bus addresses are judged and replaced, using real sockets that the test process opens
 * itself. Listeners provide live endpoints, and closing one early leaves an endpoint that refuses.
 * The first test runs a table of addresses through the reachability check. The second covers the
 * decision built on such results, where an empty optional means the address is kept and a string
 * is its replacement.
 */
#include "platform/net/SessionBus.h"

#include "RelayTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace quillmar;
using namespace quillmar::test;
using SessionBus::Reach;

namespace {

// A listening socket that stays open for the test's lifetime.
class Listener {
public:
    static Listener unixPath(const std::string& path)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The structure is zeroed and the last byte is never written, so the path stays
        // terminated. It has to fit into sun_path to name the intended file.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return Listener(AF_UNIX, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    static Listener abstract(const std::string& name)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The leading zero byte marks an abstract name, which has no file and no terminator. The
        // length passed below must end exactly after the name, because further zero bytes would
        // become part of it: with sun_path at offset 2, a name of 20 bytes gives 23.
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        return Listener(AF_UNIX, reinterpret_cast<sockaddr*>(&address),
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
    }
    static Listener tcp()
    {
        sockaddr_in address {};
        // The port stays 0, so the kernel picks a free one at bind, and getsockname reads back
        // which.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Listener listener(AF_INET, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(listener.m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        listener.port = ntohs(address.sin_port);
        return listener;
    }
    // Leaves -1 behind, so the moved-from object's destructor does not close a descriptor that now
    // belongs to the new one.
    Listener(Listener&& other) : port(other.port), m_fd(std::exchange(other.m_fd, -1)) { }
    ~Listener()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    // Closes early and leaves -1, so the destructor does not close the number again. The port
    // value stays readable, and for a path socket the file remains on disk.
    void close_() { ::close(std::exchange(m_fd, -1)); }
    int port = 0;

private:
    Listener(int family, sockaddr* address, socklen_t length)
    {
        m_fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(bind(m_fd, address, length), 0) << strerror(errno);
        // Nothing here accepts connections. The kernel completes them into the queue, which is
        // enough for a connection attempt to succeed.
        EXPECT_EQ(listen(m_fd, 4), 0) << strerror(errno);
    }
    int m_fd = -1;
};

// Writes each slash in the escaped form that bus addresses allow, so /tmp/a becomes %2ftmp%2fa.
std::string escapedSlashes(const std::string& path)
{
    std::string result;
    for (char c : path)
        result += c == '/' ? std::string("%2f") : std::string(1, c);
    return result;
}

} // namespace

TEST(SessionBus, ReachabilityOfAddresses)
{
    TemporaryFolder folder;
    const std::string live = (folder.path() / "live-bus").string();
    const std::string stale = (folder.path() / "stale-bus").string();
    // Abstract names are shared between processes, so the process id keeps parallel runs from
    // colliding.
    const std::string abstractName = "quillmar-test-bus-" + std::to_string(getpid());
    Listener liveSocket = Listener::unixPath(live);
    Listener abstractSocket = Listener::abstract(abstractName);
    Listener tcpSocket = Listener::tcp();
    // A socket file whose server has gone: it exists but refuses.
    Listener::unixPath(stale).close_();
    Listener closedTcp = Listener::tcp();
    // A port the kernel has just handed out and that is closed again gives a number nobody is
    // expected to be listening on.
    const int closedPort = closedTcp.port;
    closedTcp.close_();

    struct Case {
        const char* label;
        std::string address;
        Reach expected;
    };
    // The lists with several entries fix the order of precedence: a live entry wins over a stale
    // one before it, and an entry that cannot be judged turns the result from unreachable into
    // unknown.
    const Case cases[] = {
        { "live socket", "unix:path=" + live, Reach::Reachable },
        { "live socket, escaped and with a guid", "unix:path=" + escapedSlashes(live) + ",guid=0123", Reach::Reachable },
        { "stale socket file", "unix:path=" + stale, Reach::Unreachable },
        { "socket folder gone", "unix:path=/nonexistent/quillmar-test-bus", Reach::Unreachable },
        { "live abstract socket", "unix:abstract=" + abstractName, Reach::Reachable },
        { "abstract socket nobody listens on", "unix:abstract=" + abstractName + "-none", Reach::Unreachable },
        { "listening tcp port", "tcp:host=127.0.0.1,port=" + std::to_string(tcpSocket.port), Reach::Reachable },
        { "closed tcp port", "tcp:host=127.0.0.1,port=" + std::to_string(closedPort), Reach::Unreachable },
        { "a host name is not looked up", "tcp:host=bus.example,port=1234", Reach::Unknown },
        { "stale entry, then a live one", "unix:path=" + stale + ";unix:path=" + live, Reach::Reachable },
        { "stale entry, then autolaunch", "unix:path=" + stale + ";autolaunch:", Reach::Unknown },
        { "empty", "", Reach::Unreachable },
        { "no transport", "path=/run/bus", Reach::Unreachable },
        { "bad escape", "unix:path=/run/%zz", Reach::Unreachable },
    };
    // The checks are not fatal, so one run reports every case that differs, each with its label
    // and address.
    for (const auto& item : cases)
        EXPECT_EQ(SessionBus::reachability(item.address), item.expected) << item.label << ": " << item.address;
}

TEST(SessionBus, SettledAddress)
{
    TemporaryFolder runtime;
    TemporaryFolder empty;
    // Must stay open through the whole test, since the expectations below depend on this bus being
    // reachable.
    Listener userBus = Listener::unixPath((runtime.path() / "bus").string());
    const std::string userBusAddress = "unix:path=" + (runtime.path() / "bus").string();

    // A bus that answers is kept as it is.
    EXPECT_EQ(SessionBus::settledAddress(userBusAddress.c_str(), nullptr), std::nullopt);
    // An address that cannot be judged is kept; being unsure is no reason to replace it.
    EXPECT_EQ(SessionBus::settledAddress("autolaunch:", nullptr), std::nullopt);
    // A bus that leads nowhere is switched off, whatever the runtime folder holds.
    EXPECT_EQ(SessionBus::settledAddress("unix:path=/nonexistent/bus", runtime.path().c_str()), "disabled:");
    EXPECT_EQ(SessionBus::settledAddress("unix:path=/nonexistent/bus", nullptr), "disabled:");
    // No address: the user's bus in the runtime folder where there is one; otherwise off, so
    // that nothing starts a bus of its own through X11.
    EXPECT_EQ(SessionBus::settledAddress(nullptr, runtime.path().c_str()), userBusAddress);
    // An empty address is treated like a missing one, so the bus in the runtime folder is still
    // found.
    EXPECT_EQ(SessionBus::settledAddress("", runtime.path().c_str()), userBusAddress);
    // The folder exists but holds no bus socket, which leads to the same result as having no
    // runtime folder.
    EXPECT_EQ(SessionBus::settledAddress(nullptr, empty.path().c_str()), "disabled:");
    EXPECT_EQ(SessionBus::settledAddress(nullptr, nullptr), "disabled:");
    // Settling is stable: the replacement is left alone the next time.
    EXPECT_EQ(SessionBus::settledAddress("disabled:", nullptr), std::nullopt);
}
