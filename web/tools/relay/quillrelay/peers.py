"""Who is on the other end of a loopback connection.

The kernel is asked about the one socket that matters: the client's end of
the accepted connection, found by its exact address pair through the socket
diagnostics interface (netlink).  Only a live socket counts: once the client
has closed its end, the kernel keeps a leftover (an orphan or a TIME_WAIT
entry) that no longer carries its owner and reads as uid 0.  Such a leftover,
or no answer at all, gives None: the owner is unknown and the caller refuses.
Where netlink is not available, the text tables under /proc/net are read
with the same rules."""

import errno
import socket
import struct
import threading

TABLES = ("/proc/net/tcp", "/proc/net/tcp6")

NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLM_F_REQUEST = 1
NLMSG_ERROR = 2
NLMSG_DONE = 3
NLM_F_DUMP = 0x300
INET_DIAG_NOCOOKIE = 0xFFFFFFFF

# States in which the client's socket is still open: connected, or closing
# its sending half while it waits for the answer.
ESTABLISHED, FIN_WAIT1, FIN_WAIT2 = 1, 4, 5
LIVE_STATES = (ESTABLISHED, FIN_WAIT1, FIN_WAIT2)


def _hex_v4(address, port):
    packed = socket.inet_aton(address)
    # The tables print each 32-bit word in host byte order.
    return "%08X:%04X" % (struct.unpack("=I", packed)[0], port)


def _hex_v4_mapped(address, port):
    words = (0, 0, 0xFFFF0000 if struct.pack("=I", 1) == b"\x01\x00\x00\x00" else 0x0000FFFF,
             struct.unpack("=I", socket.inet_aton(address))[0])
    return "%s:%04X" % ("".join("%08X" % w for w in words), port)


def table_owner(client, server, tables=TABLES):
    """The owner from the text tables: the row of exactly this address pair,
    in a live state and with a socket inode, or None."""
    wanted = {
        (_hex_v4(*client), _hex_v4(*server)),
        (_hex_v4_mapped(*client), _hex_v4_mapped(*server)),
    }
    for table in tables:
        try:
            with open(table, "r", encoding="ascii", errors="replace") as f:
                next(f, None)
                for row in f:
                    fields = row.split()
                    if len(fields) > 9 and (fields[1], fields[2]) in wanted:
                        if int(fields[3], 16) in LIVE_STATES and int(fields[9]) != 0:
                            return int(fields[7])
                        return None
        except (OSError, ValueError):
            continue
    return None


class NetlinkUnavailable(Exception):
    pass


class SocketDiag:
    """Exact look-ups of one TCP socket through NETLINK_SOCK_DIAG."""

    TIMEOUT = 1.0

    def __init__(self):
        self._lock = threading.Lock()
        self._sock = None
        self._seq = 0

    def _socket(self):
        if self._sock is None:
            try:
                sock = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_SOCK_DIAG)
            except (OSError, AttributeError) as exc:
                raise NetlinkUnavailable(str(exc))
            sock.settimeout(self.TIMEOUT)
            self._sock = sock
        return self._sock

    def close(self):
        with self._lock:
            if self._sock is not None:
                self._sock.close()
                self._sock = None

    def owner(self, client, server):
        """uid of the live socket at ``client`` connected to ``server``
        (IPv4 (address, port) pairs), or None."""
        sockid = (struct.pack("!HH", client[1], server[1])
                  + socket.inet_aton(client[0]) + bytes(12)
                  + socket.inet_aton(server[0]) + bytes(12)
                  + struct.pack("=III", 0, INET_DIAG_NOCOOKIE, INET_DIAG_NOCOOKIE))
        # Every state: the answer's own state is judged below.
        request = struct.pack("=BBBBI", socket.AF_INET, socket.IPPROTO_TCP, 0, 0, 0xFFFFFFFF) + sockid
        with self._lock:
            sock = self._socket()
            self._seq = (self._seq + 1) & 0xFFFFFFFF
            seq = self._seq
            try:
                sock.sendto(struct.pack("=IHHII", 16 + len(request), SOCK_DIAG_BY_FAMILY,
                                        NLM_F_REQUEST, seq, 0) + request, (0, 0))
                while True:
                    data = sock.recv(8192)
                    if len(data) < 16:
                        return None
                    length, kind, _, got_seq, _ = struct.unpack_from("=IHHII", data)
                    if got_seq == seq:
                        break
            except socket.timeout:
                return None
            except OSError as exc:
                if exc.errno in (errno.EPROTONOSUPPORT, errno.EAFNOSUPPORT, errno.EOPNOTSUPP):
                    raise NetlinkUnavailable(str(exc))
                # Drop the socket: a half-read answer must not meet the next question.
                sock.close()
                self._sock = None
                return None
        if kind == NLMSG_ERROR:
            code = -struct.unpack_from("=i", data, 16)[0] if len(data) >= 20 else 0
            if code in (errno.EOPNOTSUPP, errno.EPROTONOSUPPORT, errno.EINVAL):
                raise NetlinkUnavailable(errno.errorcode.get(code, str(code)))
            return None  # ENOENT above all: no such socket any more
        if kind != SOCK_DIAG_BY_FAMILY or len(data) < 16 + 72:
            return None
        family, state = struct.unpack_from("=BB", data, 16)
        sport, dport = struct.unpack_from("!HH", data, 20)
        src = socket.inet_ntoa(data[24:28])
        dst = socket.inet_ntoa(data[40:44])
        uid, inode = struct.unpack_from("=II", data, 16 + 4 + 48 + 12)
        # The very connection (a listener on the client's port would have no
        # peer), still open and still owned by a file.
        if (family != socket.AF_INET or (src, sport) != tuple(client) or (dst, dport) != tuple(server)
                or state not in LIVE_STATES or inode == 0):
            return None
        return uid


    # inet_diag bytecode: accept a socket whose remote port equals the next
    # operation's "no" field; jumping past the end rejects it.
    BC_D_EQ = 12

    def owners_of_clients(self, server):
        """{(client address, port): uid} of every live client socket of this
        host connected to ``server`` (an IPv4 (address, port) pair): one
        question for a whole batch of accepted connections."""
        address, port = server
        bytecode = struct.pack("=BBH", self.BC_D_EQ, 8, 12) + struct.pack("=BBH", 0, 0, port)
        states = sum(1 << s for s in LIVE_STATES)
        sockid = bytes(4 + 32 + 4) + struct.pack("=II", INET_DIAG_NOCOOKIE, INET_DIAG_NOCOOKIE)
        request = struct.pack("=BBBBI", socket.AF_INET, socket.IPPROTO_TCP, 0, 0, states) + sockid
        attribute = struct.pack("=HH", 4 + len(bytecode), 1) + bytecode  # INET_DIAG_REQ_BYTECODE
        owners = {}
        with self._lock:
            sock = self._socket()
            self._seq = (self._seq + 1) & 0xFFFFFFFF
            seq = self._seq
            body = request + attribute
            try:
                sock.sendto(struct.pack("=IHHII", 16 + len(body), SOCK_DIAG_BY_FAMILY,
                                        NLM_F_REQUEST | NLM_F_DUMP, seq, 0) + body, (0, 0))
                done = False
                while not done:
                    data = sock.recv(65536)
                    offset = 0
                    while offset + 16 <= len(data):
                        length, kind, _, got_seq, _ = struct.unpack_from("=IHHII", data, offset)
                        if length < 16:
                            done = True
                            break
                        if got_seq == seq:
                            if kind in (NLMSG_DONE, NLMSG_ERROR):
                                done = True
                            elif kind == SOCK_DIAG_BY_FAMILY and length >= 16 + 72:
                                at = offset + 16
                                family, state = struct.unpack_from("=BB", data, at)
                                sport, dport = struct.unpack_from("!HH", data, at + 4)
                                src = socket.inet_ntoa(data[at + 8:at + 12])
                                dst = socket.inet_ntoa(data[at + 24:at + 28])
                                uid, inode = struct.unpack_from("=II", data, at + 64)
                                if (family == socket.AF_INET and state in LIVE_STATES and inode != 0
                                        and (dst, dport) == (address, port)):
                                    owners[(src, sport)] = uid
                        offset += (length + 3) & ~3
            except socket.timeout:
                return None
            except OSError as exc:
                if exc.errno in (errno.EPROTONOSUPPORT, errno.EAFNOSUPPORT, errno.EOPNOTSUPP):
                    raise NetlinkUnavailable(str(exc))
                sock.close()
                self._sock = None
                return None
        return owners


_diag = SocketDiag()
_netlink_works = True


def socket_owner(client, server, tables=TABLES):
    """The uid owning the client's end of a TCP connection to ``server``.

    ``client`` and ``server`` are (IPv4 address, port) pairs as seen by the
    server.  None when the owner cannot be established: no live socket of
    that pair exists (any more)."""
    global _netlink_works
    client, server = (client[0], int(client[1])), (server[0], int(server[1]))
    if _netlink_works:
        try:
            return _diag.owner(client, server)
        except NetlinkUnavailable:
            _netlink_works = False
    return table_owner(client, server, tables)


def socket_owners(clients, server):
    """{client: uid or None} for a batch of accepted connections to ``server``."""
    global _netlink_works
    server = (server[0], int(server[1]))
    clients = [(c[0], int(c[1])) for c in clients]
    if _netlink_works and len(clients) > 1:
        try:
            owners = _diag.owners_of_clients(server)
        except NetlinkUnavailable:
            _netlink_works = False
        else:
            if owners is not None:
                return {c: owners.get(c) for c in clients}
    return {c: socket_owner(c, server) for c in clients}
