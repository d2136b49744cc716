"""Opening a serial port at any speed, and saying clearly why it could not be opened.

Speeds with a termios constant are set through tcsetattr; the others (250000
above all, which many printer boards use) through Linux's termios2 interface
with BOTHER, which takes the speed as a number."""

import errno
import fcntl
import os
import platform
import struct
import termios

from . import portaccess
from .portaccess import PortError  # noqa: F401  (raised from here too)

# What the page offers, in its order; "auto" tries AUTO_ORDER.
OFFERED_SPEEDS = (250000, 115200, 57600, 230400, 38400, 19200, 9600)
AUTO_ORDER = (115200, 250000, 57600, 230400, 38400, 19200, 9600)

STANDARD_SPEEDS = {}
for _rate in (9600, 19200, 38400, 57600, 115200, 230400, 460800, 500000, 921600, 1000000):
    if hasattr(termios, "B%d" % _rate):
        STANDARD_SPEEDS[_rate] = getattr(termios, "B%d" % _rate)


# struct termios2 { tcflag_t c_iflag, c_oflag, c_cflag, c_lflag; cc_t c_line;
#                   cc_t c_cc[19]; speed_t c_ispeed, c_ospeed; }
TERMIOS2 = struct.Struct("=4I B 19s 2I")
_MACHINE = platform.machine().lower()
if _MACHINE.startswith(("mips", "sparc")):
    # These encode ioctl numbers with 3 direction bits and 13 size bits.
    _IOC_READ, _IOC_WRITE, _SIZE_SHIFT = 2, 4, 16
    _DIR_SHIFT = 29
else:
    _IOC_READ, _IOC_WRITE, _SIZE_SHIFT = 2, 1, 16
    _DIR_SHIFT = 30
TCGETS2 = (_IOC_READ << _DIR_SHIFT) | (TERMIOS2.size << _SIZE_SHIFT) | (ord("T") << 8) | 0x2A
TCSETS2 = (_IOC_WRITE << _DIR_SHIFT) | (TERMIOS2.size << _SIZE_SHIFT) | (ord("T") << 8) | 0x2B
CBAUD = 0o010017
BOTHER = 0o010000
# PowerPC and Alpha keep speeds in their plain termios and have no termios2.
HAS_TERMIOS2 = not _MACHINE.startswith(("ppc", "powerpc", "alpha"))


def _raw_flags():
    return termios.CS8 | termios.CREAD | termios.CLOCAL | termios.HUPCL


def set_speed(fd, baud):
    """Put the port in raw mode at ``baud``; raises PortError when the
    machine cannot set that speed."""
    if baud in STANDARD_SPEEDS:
        attrs = termios.tcgetattr(fd)
        speed = STANDARD_SPEEDS[baud]
        attrs[0] = attrs[1] = attrs[3] = 0
        attrs[2] = _raw_flags()
        attrs[4] = attrs[5] = speed
        attrs[6][termios.VMIN] = 0
        attrs[6][termios.VTIME] = 0
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        return
    if not HAS_TERMIOS2:
        raise PortError("%d baud cannot be set on this machine; choose another speed" % baud, "speed")
    buf = bytearray(TERMIOS2.size)
    fcntl.ioctl(fd, TCGETS2, buf)
    iflag, oflag, cflag, lflag, line, cc, ispeed, ospeed = TERMIOS2.unpack(buf)
    cc = bytearray(cc)
    cc[termios.VMIN] = 0
    cc[termios.VTIME] = 0
    cflag = (_raw_flags() & ~CBAUD) | BOTHER
    fcntl.ioctl(fd, TCSETS2, TERMIOS2.pack(0, 0, cflag, 0, line, bytes(cc), baud, baud))


def open_serial(device, baud, exclusive=True, lock_dir=portaccess.LOCK_DIR, proc="/proc"):
    """Open ``device`` for the printer link at ``baud``; returns the descriptor.

    A port that another program holds is refused before anything is written
    to it: a live UUCP lock file, an exclusive open, or a descriptor of the
    same device found under /proc."""
    holder = portaccess.lock_file_holder(device, lock_dir, proc)
    if holder is not None:
        raise portaccess.busy_error(device, [holder], proc=proc)
    try:
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as exc:
        if exc.errno in (errno.EACCES, errno.EPERM):
            raise portaccess.permission_error(device, exc)
        if exc.errno == errno.EBUSY:
            raise portaccess.busy_error(device, portaccess.holders(device, proc), proc=proc)
        if exc.errno in (errno.ENOENT, errno.ENODEV, errno.ENXIO):
            raise PortError("cannot open %s: there is no such device; is the printer plugged in "
                            "and switched on?" % device, "missing")
        raise PortError("cannot open %s: %s" % (device, exc.strerror or exc), "not-serial")
    try:
        others = portaccess.holders(device, proc, fd=fd)
        if others:
            raise portaccess.busy_error(device, others, proc=proc)
        if exclusive:
            try:
                fcntl.ioctl(fd, termios.TIOCEXCL)
            except OSError:
                pass
        try:
            set_speed(fd, baud)
            termios.tcflush(fd, termios.TCIOFLUSH)
        except (termios.error, OSError) as exc:
            raise PortError("%s is not a serial port: %s" % (device, exc), "not-serial")
    except BaseException:
        os.close(fd)
        raise
    return fd
