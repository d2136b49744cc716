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
