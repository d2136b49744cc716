"""A printer board for the relay's serial-port tests: a pseudo-terminal named
like a USB port (ttyACM0, with a by-id link) in a folder of the test's own.

The board answers only at its own speed: it reads the speed the host set on
the port from its side of the pseudo-terminal (termios2, so custom speeds
such as 250000 show as they were set); at any other speed its answers reach
the host garbled, as they would on a real wire.  It resets (sends "start")
whenever the host opens and flushes the port.  It can also stand for the
troubles of a real port: a device the host may not open, other programs
holding it, and a pulled cable."""

import errno
import fcntl
import grp
import os
import re
import select
import struct
import subprocess
import sys
import termios
import threading

# struct termios2 and its ioctl on the machines the tests run on (x86, ARM).
TERMIOS2 = struct.Struct("=4I B 19s 2I")
TCGETS2 = (2 << 30) | (TERMIOS2.size << 16) | (ord("T") << 8) | 0x2A
CBAUD = 0o010017
BOTHER = 0o010000
TIOCVHANGUP = 0x5437

FRAMED = re.compile(r"^N(\d+)\s+(.*?)\*(\d+)$")


def host_speed(fd):
    """(the speed bits of c_cflag, the output speed) the host set."""
    buf = bytearray(TERMIOS2.size)
    fcntl.ioctl(fd, TCGETS2, buf)
    fields = TERMIOS2.unpack(buf)
    return fields[2] & CBAUD, fields[7]


def garble(data):
    """What bytes sent at one speed look like when read at another."""
    return bytes(0x80 | ((b * 37 + 11) & 0x7F) for b in data)


HOLDER = r"""
import fcntl, os, sys, termios
with open("/proc/self/comm", "w") as f:
    f.write(sys.argv[1])
if sys.argv[2] != "-":
    fd = os.open(sys.argv[2], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    if sys.argv[3] == "exclusive":
        fcntl.ioctl(fd, termios.TIOCEXCL)
print("ready", flush=True)
sys.stdin.read()
if sys.argv[2] != "-" and sys.argv[3] == "exclusive":
    # A USB port is freed on its last close, exclusivity and all; a
    # pseudo-terminal lives on with its master, so let go of it by hand.
    fcntl.ioctl(fd, termios.TIOCNXCL)
"""


class Holder:
    """Another program, by name, with the port open (exclusively or not),
    or only holding its UUCP lock file; ends when closed."""

    def __init__(self, name, device=None, exclusive=False):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", HOLDER, name, device or "-", "exclusive" if exclusive else "shared"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ready = self.proc.stdout.readline()
        if ready.strip() != b"ready":
            raise RuntimeError("the holder %s did not start" % name)
        self.pid = self.proc.pid

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(10)
        self.proc.stdout.close()


class StandInFirmware:
    def __init__(self, folder, name="ttyACM0", speed=115200, by_id="usb-Stand_In_Printer_SN0001-if00",
                 quiet_after=None):
        self.folder = str(folder)
        self.name = name
        self.speed = speed
        self.by_id = by_id
        self.quiet_after = quiet_after  # stop answering once this command arrives
        self.quiet = False
        self.commands = []  # commands understood, framing removed
        self.opened_at = []  # the host's speed each time it opened the port
        self.received_bytes = 0
        self.master, slave = os.openpty()
        self.pts = os.ttyname(slave)
        os.close(slave)
        fcntl.ioctl(self.master, termios.TIOCPKT, struct.pack("i", 1))
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self._stop = threading.Event()
        self._closed = False
        os.makedirs(self.folder, exist_ok=True)
        self.device = os.path.join(self.folder, name)
        self._links = [(self.device, self.pts)]
        if by_id:
            ids = os.path.join(self.folder, "serial", "by-id")
            os.makedirs(ids, exist_ok=True)
            self._links.append((os.path.join(ids, by_id), os.path.join("..", "..", name)))
        for path, target in self._links:
            os.symlink(target, path)
        self._thread = threading.Thread(target=self._run, name="stand-in " + name, daemon=True)
        self._thread.start()

    # -- what the tests set up

    def restrict(self, group="dialout", mode=0o660):
        """The device belongs to root and ``group``, as udev leaves a USB port."""
        os.chown(self.pts, 0, grp.getgrnam(group).gr_gid)
        os.chmod(self.pts, mode)

    def hold(self, program, exclusive=False):
        return Holder(program, self.pts, exclusive)

    def write_lock_file(self, lock_dir, pid):
        os.makedirs(lock_dir, exist_ok=True)
        path = os.path.join(lock_dir, "LCK.." + self.name)
        with open(path, "w") as f:
            f.write("%10d\n" % pid)
        return path

    def host_speed(self):
        return host_speed(self.master)

    def hang_up(self, how):
        """Pull the cable: the device node and its by-id link go, and the
        host's descriptor is hung up ("hangup", as the kernel does when a USB
        device goes away) or loses its other end ("close")."""
        self._unlink()
        if how == "hangup":
            fd = os.open(self.pts, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                fcntl.ioctl(fd, TIOCVHANGUP)
            finally:
                os.close(fd)
        self.close()

    def close(self):
        self._stop.set()
        self._thread.join(5)
        with self.lock:
            if not self._closed:
                self._closed = True
                os.close(self.master)
        self._unlink()

    def _unlink(self):
        """Remove the device and by-id links, unless they are another board's by now."""
        for path, target in reversed(self._links):
            try:
                if os.readlink(path) == target:
                    os.unlink(path)
            except OSError:
                pass

    def wait_for(self, predicate, timeout=20.0):
        with self.changed:
            if not self.changed.wait_for(predicate, timeout):
                raise AssertionError("the stand-in firmware did not see what the test waited for")

    # -- the board

    def _send(self, text):
        data = (text + "\n").encode("ascii")
        if self._host_at_my_speed():
            out = data
        else:
            out = garble(data)
        try:
            os.write(self.master, out)
        except OSError:
            pass

    def _host_at_my_speed(self):
        try:
            return host_speed(self.master)[1] == self.speed
        except OSError:
            return False

    def _run(self):
        buf = b""
        while not self._stop.is_set():
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 4096)
            except OSError as exc:
                if exc.errno != errno.EIO:
                    return
                self._stop.wait(0.02)  # nobody has the port open
                continue
            if not chunk:
                continue
            control, chunk = chunk[0], chunk[1:]
            if control & (termios.TIOCPKT_FLUSHREAD | termios.TIOCPKT_FLUSHWRITE):
                # The host opened the port: the board resets.
                buf = b""
                with self.changed:
                    try:
                        self.opened_at.append(host_speed(self.master)[1])
                    except OSError:
                        pass
                    self.quiet = False
                    self.changed.notify_all()
                self._send("start")
                continue
            with self.changed:
                self.received_bytes += len(chunk)
                self.changed.notify_all()
            if not self._host_at_my_speed():
                buf = b""
                self._send("echo:Unknown command")  # what it made of the noise
                continue
            buf += chunk
            while b"\n" in buf:
                raw, buf = buf.split(b"\n", 1)
                self._line(raw.decode("ascii", "replace").strip())

    def _line(self, line):
        if not line:
            return
        m = FRAMED.match(line)
        command = m.group(2).strip() if m else line
        with self.changed:
            self.commands.append(command)
            self.changed.notify_all()
            if self.quiet:
                return
            if self.quiet_after is not None and command == self.quiet_after:
                self.quiet = True
                return
        word = command.split()[0].upper() if command.split() else ""
        if word == "M115":
            self._send("FIRMWARE_NAME:StandIn 1.0 SOURCE_CODE_URL:example.org MACHINE_TYPE:Test")
        elif word == "M105":
            self._send("ok T:21.00 /0.00 B:21.00 /0.00 @:0 B@:0")
            return
        elif word == "M114":
            self._send("X:0.00 Y:0.00 Z:0.00 E:0.00 Count X:0 Y:0 Z:0")
        self._send("ok")
