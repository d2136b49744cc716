"""Who is on the other end of a loopback connection: the kernel's socket tables."""

import socket
import struct

TABLES = ("/proc/net/tcp", "/proc/net/tcp6")


def _hex_v4(address, port):
    packed = socket.inet_aton(address)
    # The tables print each 32-bit word in host byte order.
    return "%08X:%04X" % (struct.unpack("=I", packed)[0], port)


def _hex_v4_mapped(address, port):
    words = (0, 0, 0xFFFF0000 if struct.pack("=I", 1) == b"\x01\x00\x00\x00" else 0x0000FFFF,
             struct.unpack("=I", socket.inet_aton(address))[0])
    return "%s:%04X" % ("".join("%08X" % w for w in words), port)


def socket_owner(client, server, tables=TABLES):
    """The uid owning the client's end of a TCP connection to ``server``.

    ``client`` and ``server`` are (IPv4 address, port) pairs as seen by the
    server.  Returns None when no table lists the connection."""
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
                    if len(fields) > 7 and (fields[1], fields[2]) in wanted:
                        return int(fields[7])
        except (OSError, ValueError):
            continue
    return None
