/*
 * Answers whether a TCP listener would take a connection to a loopback port by dumping the
 * kernel's listening sockets over netlink. onLoopbackPort checks the range, then asks listensOn
 * about IPv4 and, only if that gave No, about IPv6. listensOn opens a socket for one dump, matches
 * entries by port and by takesLoopbackConnections, and closes the descriptor before it returns.
 * Nothing is kept between calls.
 */
#include "platform/net/ListeningSockets.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillmar {

namespace {

enum class Answer { No, Yes, Failed };

bool takesLoopbackConnections(const inet_diag_msg& socket, int family)
{
    if (family == AF_INET) {
        std::uint32_t address = ntohl(socket.id.idiag_src[0]);
        return address == INADDR_LOOPBACK || address == INADDR_ANY;
    }
    // IPv6: the any address, or ::ffff:127.0.0.1.
    const std::uint32_t* words = socket.id.idiag_src;
    bool prefixZero = words[0] == 0 && words[1] == 0;
    if (prefixZero && words[2] == 0 && words[3] == 0)
        return true;
    return prefixZero && ntohl(words[2]) == 0xFFFF && ntohl(words[3]) == INADDR_LOOPBACK;
}

// One dump of the listening TCP sockets of one family.
Answer listensOn(int family, std::uint16_t port)
{
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return Answer::Failed;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // The field is a bit mask indexed by TCP state, so the state number has to be shifted, not
    // assigned.
    message.request.idiag_states = 1U << TCP_LISTEN;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        close(fd);
        return Answer::Failed;
    }

    Answer answer = Answer::No;
    alignas(nlmsghdr) char buffer[16384];
    for (bool done = false; !done;) {
        ssize_t length = recv(fd, buffer, sizeof buffer, 0);
        if (length < 0 && errno == EINTR)
            continue;
        // A dump cut short counts as Failed even if a match was already seen.
        if (length <= 0) {
            answer = Answer::Failed;
            break;
        }
        auto* header = reinterpret_cast<nlmsghdr*>(buffer);
        for (long left = length; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                answer = Answer::Failed;
                done = true;
                break;
            }
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto& socket = *static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            // A match does not stop the loop: the dump is read to its end marker, and a later
            // error still turns Yes into Failed.
            if (ntohs(socket.id.idiag_sport) == port && takesLoopbackConnections(socket, family))
                answer = Answer::Yes;
        }
    }
    close(fd);
    return answer;
}

} // namespace

PortListening ListeningSockets::onLoopbackPort(std::int64_t port)
{
    // Checked before the casts below, which would otherwise wrap: 65616 would become port 80.
    if (port < 1 || port > 65535)
        return PortListening::No;
    Answer ipv4 = listensOn(AF_INET, static_cast<std::uint16_t>(port));
    if (ipv4 == Answer::Yes)
        return PortListening::Yes;
    if (ipv4 == Answer::Failed)
        return PortListening::Unknown;
    // A machine without IPv6 answers with an error for that family: nothing listens there.
    return listensOn(AF_INET6, static_cast<std::uint16_t>(port)) == Answer::Yes ? PortListening::Yes : PortListening::No;
}

} // namespace quillmar
