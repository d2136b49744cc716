"""The relay's gatekeeper: a process of its own that accepts every connection
on the relay's port, refuses those of other users, and hands the rest to the
relay over a Unix socket.

Refusing costs a few system calls per connection.  Done in the relay's own
process, that work would take the interpreter lock from the threads that
feed the printer, so a flood of another account's connections would slow the
print; here it only costs this process its share of the processor.

    python3 -I -B gatekeeper.py LISTEN_FD CHANNEL_FD OWNER_UID

It ends when the relay closes its end of the channel (also when the relay is
killed), and ignores the stop signals, which are the relay's to handle."""

import array
import collections
import os
import select
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.realpath(__file__))))

from quillrelay.peers import socket_owners  # noqa: E402

BATCH = 256
# A refused connection is answered after this delay: a client that waits for
# its answer before trying again (a flood from a fixed number of threads) is
# slowed to that pace, instead of keeping this process, and the processor the
# print shares with it, busy.  At most HELD wait at once; beyond that the
# answer goes out at once.
HOLD = 0.25
HELD = 512


def forbidden():
    body = b'{"error": "this relay only serves the user who started it"}'
    return (b"HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
            b"Cache-Control: no-store\r\nConnection: close\r\n\r\n" % len(body)) + body


def pack_address(address):
    host, port = address[:2]
    return socket.inet_aton(host) + struct.pack("!H", port)


def unpack_address(data):
    return socket.inet_ntoa(data[:4]), struct.unpack("!H", data[4:6])[0]


def refuse(conn, answer):
    try:
        conn.setblocking(False)
        conn.send(answer)  # fits the empty send buffer of a fresh connection
        conn.shutdown(socket.SHUT_WR)
    except OSError:
        pass  # this client went away
    finally:
        conn.close()


def run(listen_fd, channel_fd, owner_uid):
    for name in ("SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2"):
        signal.signal(getattr(signal, name), signal.SIG_IGN)
    listener = socket.socket(fileno=listen_fd)
    listener.setblocking(False)
    channel = socket.socket(fileno=channel_fd)
    answer = forbidden()
    poller = select.poll()
    poller.register(listener, select.POLLIN)
    poller.register(channel, select.POLLIN | select.POLLHUP)
    held = collections.deque()  # (when to answer, connection), oldest first
    while True:
        timeout = None
        if held:
            timeout = max(0, int((held[0][0] - time.monotonic()) * 1000) + 1)
        ready = poller.poll(timeout)
        now = time.monotonic()
        while held and held[0][0] <= now:
            refuse(held.popleft()[1], answer)
        for fd, events in ready:
            if fd == channel.fileno():
                return  # the relay is gone (it never writes to us)
        if not any(fd == listener.fileno() for fd, _ in ready):
            continue
        # Everything waiting at once, and the relay's user first: a flood of
        # strangers does not make their connections wait behind it.
        batch = []
        for _ in range(BATCH):
            try:
                batch.append(listener.accept())
            except OSError:
                break  # nothing more waiting, or no descriptor free for now
        if not batch:
            continue
        owners = socket_owners([address[:2] for _, address in batch], batch[0][0].getsockname()[:2])
        batch.sort(key=lambda item: owners.get(tuple(item[1][:2])) != owner_uid)
        for conn, address in batch:
            try:
                if owners.get(tuple(address[:2])) == owner_uid:
                    try:
                        channel.sendmsg([pack_address(address)], [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                                                                   array.array("i", [conn.fileno()]))])
                    except OSError:
                        return  # the relay is gone; ending closes what is left
                    conn.close()
                elif len(held) < HELD:
                    held.append((now + HOLD, conn))
                else:
                    refuse(conn, answer)
            except BaseException:
                conn.close()
                raise


if __name__ == "__main__":
    try:
        run(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]))
    except (BrokenPipeError, ConnectionResetError, KeyboardInterrupt):
        pass
    os._exit(0)
