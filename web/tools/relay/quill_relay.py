#!/usr/bin/env python3
"""Quillmar relay.

Owns the printer's serial link and serves the web interface and a small JSON
API on 127.0.0.1.  Standard library only: it runs as
``/usr/bin/python3 -I -B quill_relay.py --port N`` with the web folder as the
working directory.

Layout of this file, top to bottom:

* helpers (logging, checksums, G-code parsing, file names)
* FirmwareSimulator: a Marlin-like printer behind a pseudo-terminal
* SerialLink: the host side of the line protocol over any tty
* Printer: connection, printer state, print jobs, console
* HTTP API (RelayHandler) and the program entry (main)
"""

import argparse
import collections
import errno
import fcntl
import glob
import json
import math
import os
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import threading
import time
import unicodedata
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

VERSION = "1.0.0"
DEFAULT_PORT = 48852
DEFAULT_MAX_UPLOAD = 256 * 1024 * 1024
MAX_JSON_BODY = 64 * 1024
GCODE_SUFFIXES = (".gcode", ".gco", ".g")
SAFETY_COMMANDS = (
    ("M104 S0", "hotend off"),
    ("M140 S0", "bed off"),
    ("M107", "fan off"),
    ("M84", "motors off"),
)


# --------------------------------------------------------------------------
# helpers

_log_lock = threading.Lock()


def _stamp():
    t = time.time()
    return time.strftime("%H:%M:%S", time.localtime(t)) + ".%03d" % int((t % 1) * 1000)


def log(message):
    with _log_lock:
        try:
            sys.stdout.write("%s relay: %s\n" % (_stamp(), message))
            sys.stdout.flush()
        except (OSError, ValueError):
            pass


def log_error(message):
    with _log_lock:
        try:
            sys.stderr.write("%s relay: error: %s\n" % (_stamp(), message))
            sys.stderr.flush()
        except (OSError, ValueError):
            pass


def checksum(text):
    value = 0
    for byte in text.encode("ascii", "replace"):
        value ^= byte
    return value & 0xFF


def frame_line(number, command):
    """Frame a command as a numbered, checksummed protocol line."""
    body = "N%d %s" % (number, command)
    return "%s*%d" % (body, checksum(body))


_WORD = re.compile(r"([A-Za-z])\s*([-+]?(?:\d+\.?\d*|\.\d+))?")


def parse_words(command):
    """Split 'G1 X10 Y-2.5 F3000' into ('G1', {'X': 10.0, ...})."""
    command = command.strip()
    m = re.match(r"([A-Za-z])\s*(\d+)(?:\.\d+)?", command)
    if not m:
        return command.split(" ", 1)[0].upper(), {}
    code = (m.group(1) + m.group(2).lstrip("0")).upper()
    if code in ("G", "M", "T"):
        code += "0"
    params = {}
    if code == "M117":
        return code, params
    for letter, number in _WORD.findall(command[m.end():]):
        letter = letter.upper()
        if number:
            try:
                params[letter] = float(number)
            except ValueError:
                pass
        else:
            params[letter] = None
    return code, params


_TEMP = re.compile(r"(?<![A-Za-z@])(T\d?|B):\s*(-?\d+(?:\.\d+)?)(?:\s*/\s*(-?\d+(?:\.\d+)?))?")
_POS = re.compile(r"\b([XYZE]):\s*(-?\d+(?:\.\d+)?)")


def parse_temperatures(line):
    """Return {'hotend': (actual, target), 'bed': (...)} from a report line."""
    found = {}
    for name, actual, target in _TEMP.findall(line):
        key = "bed" if name == "B" else ("hotend" if name in ("T", "T0") else None)
        if key is None or key in found:
            continue
        found[key] = (float(actual), float(target) if target else None)
    return found


def clean_file_name(raw):
    """Turn any client-supplied name into a safe, flat file name, or None."""
    if not isinstance(raw, str):
        return None
    name = raw.replace("\\", "/").split("/")[-1]
    name = unicodedata.normalize("NFC", name)
    out = []
    for ch in name:
        if ch.isalnum() or ch in " ._-()+,[]":
            out.append(ch)
        else:
            out.append("_")
    name = "".join(out).strip().lstrip(".").strip()
    if len(name) > 120:
        stem, dot, ext = name.rpartition(".")
        if dot and len(ext) <= 10:
            name = stem[: 119 - len(ext)].rstrip() + "." + ext
        else:
            name = name[:120]
    if not name or name in (".", ".."):
        return None
    return name


def is_gcode_name(name):
    return name.lower().endswith(GCODE_SUFFIXES)


def strip_gcode_line(raw):
    """Remove comments, line numbers and checksums from one file line."""
    line = raw.split(";", 1)[0]
    line = re.sub(r"\([^)]*\)", "", line) if "(" in line else line
    line = line.strip()
    if not line:
        return ""
    m = re.match(r"[Nn]\d+\s*", line)
    if m:
        line = line[m.end():]
    if "*" in line:
        line = line.split("*", 1)[0].rstrip()
    return line


# --------------------------------------------------------------------------
# simulated printer


class FirmwareSimulator:
    """A Marlin-like printer on the far side of a pseudo-terminal.

    The host opens ``self.device`` exactly like a USB serial port.  Commands are
    executed one after another in the simulator thread, as firmware does: a
    move blocks for its (scaled) duration, heaters warm up and cool down over
    time, long commands emit busy and temperature keep-alives.  Closing the
    device from the host side acts like a board reset: line numbers, heaters
    and homing are forgotten and the next session starts with "start".
    """

    AMBIENT = 22.0
    HOTEND_MAX = 275.0
    BED_MAX = 120.0
    MIN_EXTRUDE_TEMP = 170.0
    MAX_REAL_MOVE = 5.0  # longest real pause for one command, in seconds

    def __init__(self, name, speed=1.0, noise_every=0, echo_log=False):
        self.name = name
        self.speed = max(0.01, float(speed))
        self.noise_every = int(noise_every)
        self.echo_log = echo_log
        self.master, slave = os.openpty()
        self._set_raw(slave)
        # Packet mode tells us when the host flushes the port, which it does
        # on opening it: the moment a real board resets.
        try:
            fcntl.ioctl(self.master, termios.TIOCPKT, struct.pack("i", 1))
            self.packet_mode = True
        except (AttributeError, OSError):
            self.packet_mode = False
        self.device = os.ttyname(slave)
        os.close(slave)
        self._write_lock = threading.Lock()
        self._stop = threading.Event()
        self._wake_r, self._wake_w = os.pipe()
        self._thread = None
        self.received = []  # every raw line, for diagnostics and tests
        self.executed = []  # commands that passed the framing checks
        self._reset()

    @staticmethod
    def _set_raw(fd):
        attrs = termios.tcgetattr(fd)
        attrs[0] &= ~(termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP
                      | termios.INLCR | termios.IGNCR | termios.ICRNL | termios.IXON)
        attrs[1] &= ~termios.OPOST
        attrs[2] &= ~(termios.CSIZE | termios.PARENB)
        attrs[2] |= termios.CS8
        attrs[3] &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
        termios.tcsetattr(fd, termios.TCSANOW, attrs)

    def _reset(self):
        self.last_line = 0
        self.hotend = self.hotend if hasattr(self, "hotend") else self.AMBIENT
        self.bed = self.bed if hasattr(self, "bed") else self.AMBIENT
        self.hotend_target = 0.0
        self.bed_target = 0.0
        self.pos = {"X": 0.0, "Y": 0.0, "Z": 0.0, "E": 0.0}
        self.absolute = True
        self.e_absolute = True
        self.feedrate = 3000.0
        self.fan = 0
        self.homed = False
        self.halted = False
        self.lines_seen = 0
        self._pending = b""
        self._last_tick = time.monotonic()

    # -- lifecycle

    def start(self):
        self._thread = threading.Thread(target=self._run, name="simulator", daemon=True)
        self._thread.start()
        return self

    def close(self):
        """Stop the simulator.  The thread closes the pty itself, so that no
        descriptor number is reused while it may still be reading it."""
        self._stop.set()
        try:
            os.write(self._wake_w, b"x")
        except OSError:
            pass
        if self._thread is None:
            self._release()
        elif self._thread is not threading.current_thread():
            self._thread.join(2.0)

    def _release(self):
        with self._write_lock:
            fds, self._fds_open = ((self.master, self._wake_r, self._wake_w)
                                   if getattr(self, "_fds_open", True) else ()), False
        for fd in fds:
            try:
                os.close(fd)
            except OSError:
                pass

    # -- physics

    def _tick(self):
        now = time.monotonic()
        dt = (now - self._last_tick) * self.speed
        self._last_tick = now
        if dt <= 0:
            return
        self.hotend = self._heat(self.hotend, self.hotend_target, 3.0, 0.035, dt)
        self.bed = self._heat(self.bed, self.bed_target, 1.0, 0.012, dt)

    def _heat(self, actual, target, rate, cooling, dt):
        if target > 0 and actual < target:
            return min(target, actual + rate * dt)
        floor = target if target > 0 else self.AMBIENT
        if actual > floor:
            return max(floor, floor + (actual - floor) * math.exp(-cooling * dt))
        return actual

    def _sleep(self, sim_seconds, keepalive=None, interrupt=None):
        """Block like firmware does; return early if the host went away or
        ``interrupt`` says so."""
        real = min(self.MAX_REAL_MOVE, max(0.0, sim_seconds / self.speed))
        end = time.monotonic() + real
        next_note = time.monotonic() + 1.0
        while not self._stop.is_set():
            now = time.monotonic()
            if now >= end:
                break
            if keepalive and now >= next_note:
                keepalive()
                next_note = now + 1.0
            if interrupt is not None and interrupt():
                return
            time.sleep(min(0.05, end - now))

    # -- output

    def _send(self, text):
        data = (text + "\n").encode("ascii", "replace")
        with self._write_lock:
            if self._stop.is_set():
                return
            try:
                os.write(self.master, data)
            except OSError:
                pass

    def _temp_report(self):
        self._tick()
        return "T:%.2f /%.2f B:%.2f /%.2f @:%d B@:%d" % (
            self.hotend, self.hotend_target, self.bed, self.bed_target,
            127 if self.hotend < self.hotend_target else 0,
            127 if self.bed < self.bed_target else 0)

    # -- input

    def _run(self):
        try:
            self._loop()
        finally:
            self._release()

    def _loop(self):
        buf = b""
        hung_up = True
        while not self._stop.is_set():
            try:
                ready, _, _ = select.select([self.master, self._wake_r], [], [], 0.5)
            except (OSError, ValueError):
                return
            if self._stop.is_set():
                return
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 4096)
            except OSError as exc:
                if exc.errno == errno.EIO:
                    # No process holds the device open: the host is away.
                    if not hung_up:
                        hung_up = True
                        self._reset()
                        buf = b""
                    self._stop.wait(0.05)
                    continue
                return
            if not chunk:
                self._stop.wait(0.05)
                continue
            if self.packet_mode:
                control, chunk = chunk[0], chunk[1:]
                if control & (getattr(termios, "TIOCPKT_FLUSHREAD", 1) | getattr(termios, "TIOCPKT_FLUSHWRITE", 2)):
                    # The host opened (and flushed) the port: reset the board.
                    hung_up = True
                    buf = b""
                if not chunk and not self._pending:
                    continue
            if hung_up:
                hung_up = False
                self._boot()
            buf += self._pending + chunk
            self._pending = b""
            while b"\n" in buf:
                raw, buf = buf.split(b"\n", 1)
                self.handle_line(raw.decode("ascii", "replace").strip("\r\x00 "))
                # Input peeked at during a heating wait joins the queue.
                buf += self._pending
                self._pending = b""
            if len(buf) > 4096:
                buf = b""

    def _boot(self):
        self._reset()
        self._send("start")
        self._send("echo:Marlin-compatible QuillSim %s (simulated printer '%s')" % (VERSION, self.name))
        self._send("echo: Last Updated: 2024-01-01 | Author: Quillmar")

    def _resend(self, message):
        self._send("Error:%s, Last Line: %d" % (message, self.last_line))
        self._send("Resend: %d" % (self.last_line + 1))
        self._send("ok")

    def handle_line(self, line):
        """Process one received line: framing checks first, then the command."""
        if not line:
            return
        self.received.append(line)
        if self.halted:
            if line.strip().upper().startswith("M999"):
                self.halted = False
                self._send("echo:Resuming after halt")
                self._send("ok")
            return
        if line[0] in "Nn":
            self.lines_seen += 1
            if self.noise_every and self.lines_seen % self.noise_every == 0:
                # Line noise: one character was garbled on the wire.
                mid = len(line) // 2
                line = line[:mid] + chr((ord(line[mid]) ^ 0x20) or 0x21) + line[mid + 1:]
            if "*" not in line:
                self._resend("No Checksum with line number")
                return
            body, _, given = line.rpartition("*")
            try:
                ok = int(given.strip()) == checksum(body)
            except ValueError:
                ok = False
            if not ok:
                self._resend("checksum mismatch")
                return
            m = re.match(r"[Nn](-?\d+)\s*(.*)$", body)
            if not m:
                self._resend("Format error")
                return
            number = int(m.group(1))
            command = m.group(2).strip()
            if re.match(r"[Mm]0*110(?!\d)", command):
                _, params = parse_words(command)
                reset = params.get("N")
                self.last_line = int(reset) if reset is not None else number
                self._send("ok")
                return
            if number != self.last_line + 1:
                self._resend("Line Number is not Last Line Number+1")
                return
            self.last_line = number
        else:
            command = line
            if "*" in command:
                self._send("Error:No Line Number with checksum, Last Line: %d" % self.last_line)
                self._send("ok")
                return
        if command:
            self.executed.append(command)
            if self.echo_log:
                log("simulator %s executed: %s" % (self.name, command))
        self.execute(command)

    # -- commands

    def execute(self, command):
        code, p = parse_words(command)
        self._tick()
        handler = getattr(self, "_cmd_" + code, None)
        if handler is None:
            if code in ("G21", "M400", "M108", "M117", "M82", "M83", "G90", "G91", "M220", "M221", "M500",
                        "M501", "M502", "M503", "T0", "M420", "M900", "M201", "M203", "M204", "M205"):
                if code == "M82":
                    self.e_absolute = True
                elif code == "M83":
                    self.e_absolute = False
                elif code == "G90":
                    self.absolute = self.e_absolute = True
                elif code == "G91":
                    self.absolute = self.e_absolute = False
                self._send("ok")
                return
            self._send('echo:Unknown command: "%s"' % command)
            self._send("ok")
            return
        handler(p)

    def _move(self, p):
        if "F" in p and p["F"]:
            self.feedrate = max(1.0, p["F"])
        dist = 0.0
        for axis in "XYZE":
            if axis not in p or p[axis] is None:
                continue
            relative = not (self.e_absolute if axis == "E" else self.absolute)
            target = self.pos[axis] + p[axis] if relative else p[axis]
            if axis == "E" and target != self.pos["E"] and self.hotend < self.MIN_EXTRUDE_TEMP:
                self._send("echo: cold extrusion prevented")
                continue
            if axis != "E":
                dist += (target - self.pos[axis]) ** 2
            self.pos[axis] = target
        dist = math.sqrt(dist)
        self._sleep(dist / (self.feedrate / 60.0))
        self._send("ok")

    _cmd_G0 = _move
    _cmd_G1 = _move

    def _cmd_G4(self, p):
        seconds = (p.get("S") or 0) + (p.get("P") or 0) / 1000.0
        self._sleep(seconds, keepalive=lambda: self._send("echo:busy: processing"))
        self._send("ok")

    def _cmd_G28(self, p):
        axes = [a for a in "XYZ" if a in p] or list("XYZ")
        self._sleep(4.0, keepalive=lambda: self._send("echo:busy: processing"))
        for a in axes:
            self.pos[a] = 0.0
        self.homed = True
        self._send("X:%.2f Y:%.2f Z:%.2f E:%.2f Count X:0 Y:0 Z:0" % (
            self.pos["X"], self.pos["Y"], self.pos["Z"], self.pos["E"]))
        self._send("ok")

    def _cmd_G29(self, p):
        if not self.homed:
            self._send("echo:Home XYZ first")
            self._send("ok")
            return
        self._sleep(12.0, keepalive=lambda: self._send("echo:busy: processing"))
        self._send("Bilinear Leveling Grid:")
        self._send("      0      1      2")
        self._send(" 0 +0.020 -0.010 +0.035")
        self._send(" 1 -0.005 +0.000 +0.015")
        self._send(" 2 +0.040 +0.010 -0.020")
        self._send("ok")

    def _cmd_G92(self, p):
        for axis in "XYZE":
            if axis in p and p[axis] is not None:
                self.pos[axis] = p[axis]
        self._send("ok")

    def _set_hotend(self, p):
        value = p.get("S")
        if value is None:
            value = p.get("R")
        if value is not None:
            if value > self.HOTEND_MAX - 15:
                self._send("echo:Target above the hotend limit, using %d" % (self.HOTEND_MAX - 15))
            self.hotend_target = max(0.0, min(value, self.HOTEND_MAX - 15))

    def _set_bed(self, p):
        value = p.get("S")
        if value is None:
            value = p.get("R")
        if value is not None:
            self.bed_target = max(0.0, min(value, self.BED_MAX - 10))

    def _cmd_M104(self, p):
        self._set_hotend(p)
        self._send("ok")

    def _cmd_M140(self, p):
        self._set_bed(p)
        self._send("ok")

    def _break_requested(self):
        """Like firmware with an emergency parser: notice M108 while waiting.

        Unread input is only peeked at; the loop still processes it later."""
        try:
            ready, _, _ = select.select([self.master], [], [], 0)
            if ready:
                chunk = os.read(self.master, 4096)
                if self.packet_mode:
                    chunk = chunk[1:] if chunk and chunk[0] == 0 else b""
                self._pending += chunk
        except OSError:
            return False
        return re.search(rb"(^|\n)M108\b", self._pending) is not None

    def _wait_heater(self, reached):
        start = time.monotonic()
        while not self._stop.is_set() and not reached():
            if self._break_requested():
                self._send("echo:Heating wait cancelled (M108)")
                return True
            self._sleep(0.5 * self.speed, interrupt=self._break_requested)  # a report every half second
            self._send(" " + self._temp_report() + " W:?")
            if time.monotonic() - start > 900:
                self._send("Error:Heating failed, system stopped! Heater_ID: 0")
                self.halted = True
                return False
        return True

    def _cmd_M109(self, p):
        self._set_hotend(p)
        if self.hotend_target > 0 and self._wait_heater(
                lambda: self._tick() or abs(self.hotend - self.hotend_target) <= 1.0):
            self._send("ok")
        elif self.hotend_target <= 0:
            self._send("ok")

    def _cmd_M190(self, p):
        self._set_bed(p)
        if self.bed_target > 0 and self._wait_heater(
                lambda: self._tick() or self.bed >= self.bed_target - 1.0):
            self._send("ok")
        elif self.bed_target <= 0:
            self._send("ok")

    def _cmd_M105(self, p):
        self._send("ok " + self._temp_report())

    def _cmd_M106(self, p):
        value = p.get("S")
        self.fan = int(max(0, min(255, 255 if value is None else value)))
        self._send("ok")

    def _cmd_M107(self, p):
        self.fan = 0
        self._send("ok")

    def _cmd_M84(self, p):
        self.homed = False
        self._send("ok")

    _cmd_M18 = _cmd_M84

    def _cmd_M114(self, p):
        self._send("X:%.2f Y:%.2f Z:%.2f E:%.2f Count X:%d Y:%d Z:%d" % (
            self.pos["X"], self.pos["Y"], self.pos["Z"], self.pos["E"],
            int(self.pos["X"] * 80), int(self.pos["Y"] * 80), int(self.pos["Z"] * 400)))
        self._send("ok")

    def _cmd_M115(self, p):
        self._send("FIRMWARE_NAME:Marlin-compatible QuillSim %s SOURCE_CODE_URL:local "
                   "PROTOCOL_VERSION:1.0 MACHINE_TYPE:%s EXTRUDER_COUNT:1" % (VERSION, self.name))
        self._send("Cap:EEPROM:0")
        self._send("Cap:AUTOREPORT_TEMP:0")
        self._send("ok")

    def _cmd_M112(self, p):
        self.hotend_target = self.bed_target = 0.0
        self.fan = 0
        self.homed = False
        self.halted = True
        self._send("Error:Printer halted. kill() called!")


# --------------------------------------------------------------------------
# serial link


class LinkError(Exception):
    pass


BAUD_RATES = {
    9600: termios.B9600, 19200: termios.B19200, 38400: termios.B38400,
    57600: termios.B57600, 115200: termios.B115200,
}
for _rate in (230400, 460800, 500000, 921600, 1000000):
    if hasattr(termios, "B%d" % _rate):
        BAUD_RATES[_rate] = getattr(termios, "B%d" % _rate)


def detect_serial_ports():
    found = []
    for pattern in ("/dev/ttyACM*", "/dev/ttyUSB*"):
        found.extend(sorted(glob.glob(pattern)))
    by_id = {}
    for link in glob.glob("/dev/serial/by-id/*"):
        try:
            by_id[os.path.realpath(link)] = os.path.basename(link)
        except OSError:
            pass
    return [{"name": p, "device": p, "fake": False, "description": by_id.get(p, "")} for p in found]


class SerialLink:
    """The host side of the Marlin line protocol over a tty.

    One numbered, checksummed line is in flight at a time; the next one is sent
    when the printer answers "ok".  "Resend: N" makes the link send line N (and
    any after it) again.  Urgent commands (the user's) go before print lines.
    The owner gets every received line through ``on_line`` and is told about a
    fatal problem (device gone, printer silent, firmware halted) through
    ``on_fatal``, after which the link is closed.

    Lines are written while holding ``cond`` so that the wire order always
    matches the numbering; the owner's callbacks are only ever called without
    it, so the owner may hold its own locks while queueing commands.
    """

    HISTORY = 512

    def __init__(self, device, on_line, on_fatal, on_sent=None, baud=115200,
                 answer_timeout=10.0, retries=3, poll_interval=2.0, exclusive=True):
        self.device = device
        self.on_line = on_line
        self.on_fatal = on_fatal
        self.on_sent = on_sent or (lambda text: None)
        self.on_idle_poll = None  # returns commands to send when the printer is idle
        self.baud = baud
        self.answer_timeout = answer_timeout
        self.retries = retries
        self.poll_interval = poll_interval
        self.exclusive = exclusive
        self.fd = None
        self.cond = threading.Condition()
        self.urgent = collections.deque()
        self.bulk = collections.deque()
        self.history = collections.OrderedDict()
        self.line_no = 0
        self.inflight = None
        self.resend_next = None
        self.resend_last = None
        self.last_rx = time.monotonic()
        self.timeouts = 0
        self.closed = False
        self.handshake_ok = threading.Event()
        self.resends = 0
        self.oks = 0
        self._last_poll = 0.0
        self._wake_r = self._wake_w = None
        self._reader_thread = None

    # -- opening and closing

    def open(self, handshake_timeout=10.0):
        try:
            fd = os.open(self.device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        except OSError as exc:
            raise LinkError("cannot open %s: %s" % (self.device, exc.strerror or exc))
        try:
            if self.exclusive:
                try:
                    fcntl.ioctl(fd, termios.TIOCEXCL)
                except OSError:
                    pass
            attrs = termios.tcgetattr(fd)
            speed = BAUD_RATES.get(self.baud, termios.B115200)
            attrs[0] = 0
            attrs[1] = 0
            attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL | termios.HUPCL
            attrs[3] = 0
            attrs[4] = speed
            attrs[5] = speed
            attrs[6][termios.VMIN] = 0
            attrs[6][termios.VTIME] = 0
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
            termios.tcflush(fd, termios.TCIOFLUSH)
        except (termios.error, OSError) as exc:
            os.close(fd)
            raise LinkError("%s is not a serial port: %s" % (self.device, exc))
        self.fd = fd
        self._wake_r, self._wake_w = os.pipe()
        self.last_rx = time.monotonic()
        self._reader_thread = threading.Thread(target=self._reader, name="serial-reader", daemon=True)
        self._reader_thread.start()
        threading.Thread(target=self._sender, name="serial-sender", daemon=True).start()
        # Boards reset when the port opens and ignore input while they boot,
        # so the line-number reset is repeated until the printer answers.
        deadline = time.monotonic() + handshake_timeout
        while not self.closed and time.monotonic() < deadline:
            with self.cond:
                self.line_no = 0
                self.history.clear()
                self.inflight = ("handshake", time.monotonic())
                written = self._write(frame_line(0, "M110 N0"))
            if not written:
                break
            if self.handshake_ok.wait(min(1.5, max(0.05, deadline - time.monotonic()))):
                return
        self.close()
        raise LinkError("no answer from the printer on %s" % self.device)

    def close(self):
        """Close the link.  The reader thread releases the descriptor when it
        ends, so no thread can touch a number the system has handed out again."""
        with self.cond:
            if self.closed:
                return
            self.closed = True
            self.cond.notify_all()
            reader = self._reader_thread
            if reader is None:
                fd, self.fd = self.fd, None
                if fd is not None:
                    os.close(fd)
                return
        try:
            os.write(self._wake_w, b"x")
        except OSError:
            pass
        if reader is not threading.current_thread():
            reader.join(2.0)

    def _release(self):
        with self.cond:
            fds = [fd for fd in (self.fd, self._wake_r, self._wake_w) if fd is not None]
            self.fd = self._wake_r = self._wake_w = None
        for fd in fds:
            try:
                os.close(fd)
            except OSError:
                pass

    def _fatal(self, message):
        if self.closed:
            return
        self.close()
        self.on_fatal(message)

    # -- queueing

    def send(self, command, urgent=True):
        with self.cond:
            if self.closed:
                raise LinkError("the printer is not connected")
            (self.urgent if urgent else self.bulk).append(command)
            self.cond.notify_all()

    def wait_for_room(self, limit, timeout):
        with self.cond:
            if len(self.bulk) >= limit and not self.closed:
                self.cond.wait(timeout)
            return len(self.bulk) < limit

    def is_idle(self):
        with self.cond:
            return (not self.urgent and not self.bulk and self.inflight is None
                    and self.resend_next is None)

    def drop_bulk(self):
        with self.cond:
            self.bulk.clear()
            self.cond.notify_all()

    def write_now(self, commands):
        """Send commands at once, ahead of flow control (shutdown).

        Firmware buffers a few lines, so these are taken after the line that is
        being executed.  Returns how many "ok" answers are now owed."""
        with self.cond:
            owed = 1 if isinstance(self.inflight, tuple) and isinstance(self.inflight[0], int) else 0
            self.urgent.clear()
            self.bulk.clear()
            self.resend_next = None
            written = []
            # M108 ends a heating wait at once on firmware with an emergency
            # parser; elsewhere it is a harmless command with its own "ok".
            if self._write("M108"):
                owed += 1
            for command in commands:
                self.line_no += 1
                self._remember(self.line_no, command)
                if not self._write(frame_line(self.line_no, command)):
                    break
                written.append(command)
            self.inflight = ("direct", time.monotonic())
            self.cond.notify_all()
        for command in written:
            self.on_sent(command)
        return owed + len(written), written

    def write_raw(self, text):
        with self.cond:
            return self._write(text)

    def _remember(self, number, command):
        self.history[number] = command
        while len(self.history) > self.HISTORY:
            self.history.popitem(last=False)

    def _write(self, text):
        """Write one line; called with ``cond`` held. False when the port failed."""
        fd = self.fd
        if fd is None or self.closed:
            return False
        data = (text + "\n").encode("ascii", "replace")
        try:
            while data:
                try:
                    n = os.write(fd, data)
                    data = data[n:]
                except BlockingIOError:
                    select.select([], [fd], [], 0.5)
        except (OSError, ValueError) as exc:
            self.write_error = getattr(exc, "strerror", None) or str(exc)
            return False
        return True

    # -- threads

    def _reader(self):
        try:
            self._read_loop()
        finally:
            self._release()

    def _read_loop(self):
        buf = b""
        fd = self.fd
        while not self.closed:
            try:
                ready, _, _ = select.select([fd, self._wake_r], [], [], 0.5)
                if self.closed:
                    return
                if fd not in ready:
                    continue
                chunk = os.read(fd, 4096)
            except (OSError, ValueError) as exc:
                if self.closed:
                    return
                if isinstance(exc, OSError) and exc.errno in (errno.EAGAIN, errno.EINTR):
                    continue
                self._fatal("lost the link to the printer (%s)"
                            % (getattr(exc, "strerror", None) or exc))
                return
            if not chunk:
                # A USB adapter that vanished reads as end of file.
                self._fatal("lost the link to the printer (device closed)")
                return
            buf += chunk
            while b"\n" in buf:
                raw, buf = buf.split(b"\n", 1)
                line = raw.decode("utf-8", "replace").strip("\r\x00 ")
                if line:
                    self._received(line)
            if len(buf) > 8192:
                buf = b""

    def _received(self, line):
        lower = line.lower()
        lost = None
        with self.cond:
            self.last_rx = time.monotonic()
            self.timeouts = 0
            if lower.startswith("resend:") or lower.startswith("rs "):
                m = re.search(r"(\d+)", line)
                if m:
                    number = int(m.group(1))
                    self.resends += 1
                    if number in self.history:
                        self.resend_next = number
                        self.resend_last = self.line_no
                    elif number != self.line_no + 1:
                        lost = number
            elif lower.startswith("ok"):
                self.oks += 1
                if self.inflight is not None and self.inflight[0] == "handshake":
                    self.handshake_ok.set()
                self.inflight = None
                self.cond.notify_all()
        self.on_line(line)
        if lost is not None:
            self._fatal("the printer asked for line %d, which is no longer known" % lost)
        elif lower.startswith("error:") or lower.startswith("!!"):
            fatal = ("halted", "kill()", "stopped", "mintemp", "maxtemp", "runaway",
                     "heating failed")
            if any(word in lower for word in fatal):
                self._fatal("the printer reported: %s" % line)

    def _next_action(self):
        """Decide what the sender does next; called with ``cond`` held.

        Returns None to wait, "poll" to ask the owner for idle commands,
        "fatal" when the printer stopped answering, or (text, note) to write."""
        now = time.monotonic()
        if self.inflight is not None:
            if self.inflight[0] == "handshake":
                return None
            idle_for = now - max(self.last_rx, self.inflight[1])
            if idle_for < self.answer_timeout:
                return None
            self.timeouts += 1
            if self.timeouts > self.retries:
                return "fatal"
            # The answer may have been lost on the wire: ask for temperatures,
            # whose "ok" frees the line.
            self.inflight = ("poll", now)
            return "M105", "M105 (no answer for %.0f s)" % idle_for
        if self.resend_next is not None:
            number = self.resend_next
            if number > self.resend_last or number not in self.history:
                self.resend_next = None
                return self._next_action()
            self.resend_next = number + 1
            self.inflight = (number, now)
            return (frame_line(number, self.history[number]),
                    "%s (resend of line %d)" % (self.history[number], number))
        if self.urgent:
            command = self.urgent.popleft()
        elif self.on_idle_poll is not None and now - self._last_poll >= self.poll_interval:
            self._last_poll = now
            return "poll"
        elif self.bulk:
            command = self.bulk.popleft()
            self.cond.notify_all()
        else:
            return None
        self.line_no += 1
        self._remember(self.line_no, command)
        self.inflight = (self.line_no, now)
        return frame_line(self.line_no, command), command

    def _sender(self):
        while True:
            with self.cond:
                if self.closed:
                    return
                action = self._next_action()
                if action is None:
                    self.cond.wait(0.1)
                    continue
                written = True
                if isinstance(action, tuple):
                    written = self._write(action[0])
            if action == "fatal":
                self._fatal("the printer stopped answering (no reply for %.0f s)"
                            % (self.answer_timeout * (self.retries + 1)))
                return
            if action == "poll":
                extra = self.on_idle_poll() or []
                with self.cond:
                    self.urgent.extend(extra)
                continue
            if not written:
                self._fatal("lost the link to the printer (%s)" % getattr(self, "write_error", "write failed"))
                return
            self.on_sent(action[1])


# --------------------------------------------------------------------------
# sleep inhibitor


class SleepInhibitor:
    """Holds a logind sleep inhibitor while a print runs, where one is available."""

    CANDIDATES = ("/usr/bin/systemd-inhibit", "/bin/systemd-inhibit")

    def __init__(self, enabled):
        self.enabled = enabled
        self.process = None
        self.lock = threading.Lock()

    def acquire(self):
        if not self.enabled:
            return
        with self.lock:
            if self.process is not None and self.process.poll() is None:
                return
            tool = next((p for p in self.CANDIDATES if os.access(p, os.X_OK)), None)
            if tool is None:
                return
            try:
                # The inhibitor lives as long as its child reads our pipe, so it
                # ends with this process however this process ends.
                self.process = subprocess.Popen(
                    [tool, "--what=sleep:idle", "--who=Quillmar", "--why=A print is running",
                     "--mode=block", "/bin/cat"],
                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                    close_fds=True)
            except OSError:
                self.process = None
                return
            # Without logind it ends at once; reap it so no zombie is left.
            threading.Thread(target=self.process.wait, daemon=True).start()

    def release(self):
        with self.lock:
            proc, self.process = self.process, None
        if proc is None:
            return
        try:
            proc.stdin.close()
        except OSError:
            pass
        try:
            proc.wait(0.3)
        except subprocess.TimeoutExpired:
            proc.kill()
            try:
                proc.wait(0.3)
            except subprocess.TimeoutExpired:
                pass


# --------------------------------------------------------------------------
# printer model and jobs


class ApiError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


class Printer:
    JOB_STATES = ("idle", "printing", "paused", "finished", "cancelled", "error")

    def __init__(self, files_dir, fake_port=None, only_fake=False, sim_speed=1.0,
                 sim_noise=0, sim_log=False, inhibitor=None, answer_timeout=10.0):
        self.files_dir = files_dir
        self.fake_port = fake_port
        self.only_fake = only_fake
        self.sim_speed = sim_speed
        self.sim_noise = sim_noise
        self.sim_log = sim_log
        self.inhibitor = inhibitor or SleepInhibitor(False)
        self.answer_timeout = answer_timeout
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)
        self.version = 0
        self.simulator = None
        self.link = None
        self.connection = {"state": "disconnected", "port": None, "message": "", "firmware": ""}
        self.temps = {"hotend": {"actual": None, "target": 0.0}, "bed": {"actual": None, "target": 0.0}}
        self.position = {"x": None, "y": None, "z": None, "e": None}
        self.fan = 0
        self.motors = False
        self.job = self._new_job("idle")
        self.console = collections.deque(maxlen=600)
        self.console_seq = 0
        self._job_thread = None
        self._job_stop = threading.Event()
        self._connect_lock = threading.Lock()
        self.shutting_down = False

    @staticmethod
    def _new_job(state, name=None, size=0):
        return {"state": state, "file": name, "size": size, "progress": 0.0, "bytes": 0,
                "lines": 0, "started": None, "elapsed": 0.0, "remaining": None, "message": ""}

    # -- notifications

    def touch(self):
        with self.lock:
            self.version += 1
            self.changed.notify_all()

    def add_console(self, direction, text):
        with self.lock:
            self.console_seq += 1
            self.console.append({"n": self.console_seq, "dir": direction, "text": text})
            self.changed.notify_all()

    # -- ports and connection

    def ports(self):
        ports = []
        if self.fake_port is not None:
            ports.append({"name": self.fake_port, "device": None, "fake": True,
                          "description": "simulated printer"})
        if not self.only_fake:
            ports.extend(detect_serial_ports())
        return ports

    def connect(self, port_name=None):
        if self.busy_file() is not None:
            raise ApiError(409, "a print is running; cancel it before connecting again")
        with self._connect_lock:
            self.disconnect(quiet=True)
            ports = self.ports()
            if port_name is None:
                if not ports:
                    raise ApiError(409, "no printer port found")
                port = ports[0]
            else:
                port = next((p for p in ports if p["name"] == port_name), None)
                if port is None:
                    raise ApiError(404, "unknown port: %s" % port_name)
            with self.lock:
                self.connection = {"state": "connecting", "port": port["name"], "message": "", "firmware": ""}
                self.touch()
            device = port["device"]
            if port["fake"]:
                if self.simulator is None:
                    self.simulator = FirmwareSimulator(
                        port["name"], speed=self.sim_speed, noise_every=self.sim_noise,
                        echo_log=self.sim_log).start()
                device = self.simulator.device
            log("connecting to %s (%s)" % (port["name"], device))
            link = SerialLink(device, self._on_line, self._on_fatal,
                              on_sent=self._on_sent,
                              answer_timeout=self.answer_timeout, exclusive=not port["fake"])
            link.on_idle_poll = self._idle_poll
            try:
                link.open(handshake_timeout=10.0)
            except LinkError as exc:
                with self.lock:
                    self.connection = {"state": "error", "port": port["name"], "message": str(exc), "firmware": ""}
                    self.touch()
                log_error(str(exc))
                raise ApiError(502, str(exc))
            with self.lock:
                self.link = link
                self.connection["state"] = "operational"
                self.touch()
            log("connected to %s" % port["name"])
            try:
                for command in ("M115", "M105", "M114"):
                    link.send(command)
            except LinkError as exc:
                raise ApiError(502, "the printer went away while connecting: %s" % exc)
            return self.status()

    def disconnect(self, quiet=False):
        with self.lock:
            link, self.link = self.link, None
            if self.job["state"] in ("printing", "paused"):
                self._end_job("cancelled", "the printer was disconnected")
            if link is not None or not quiet:
                self.connection = {"state": "disconnected", "port": None, "message": "", "firmware": ""}
            self.touch()
        if link is not None:
            link.close()
            log("disconnected from %s" % link.device)

    def _on_fatal(self, message):
        log_error(message)
        with self.lock:
            self.link = None
            self.connection["state"] = "error"
            self.connection["message"] = message
            if self.job["state"] in ("printing", "paused"):
                self._end_job("error", message)
            self.touch()
        self.add_console("info", message)

    def _on_sent(self, text):
        """Follow fan and motor state from what goes to the printer."""
        code, p = parse_words(text)
        with self.lock:
            if code == "M106":
                s = p.get("S")
                self.fan = int(round((255 if s is None else max(0, min(255, s))) * 100 / 255))
            elif code == "M107":
                self.fan = 0
            elif code in ("M84", "M18"):
                self.motors = False
            elif code in ("G0", "G1", "G28", "G29"):
                self.motors = True
        self.add_console("send", text)

    def _idle_poll(self):
        with self.lock:
            printing = self.job["state"] == "printing"
        return ["M105"] if printing else ["M105", "M114"]

    def _on_line(self, line):
        temps = parse_temperatures(line) if ("T:" in line or "B:" in line) else {}
        quiet = False
        with self.lock:
            for key, (actual, target) in temps.items():
                self.temps[key]["actual"] = actual
                if target is not None:
                    self.temps[key]["target"] = target
            if temps:
                quiet = line.startswith("ok")
            if line.startswith("X:") and "Count" in line:
                for axis, value in _POS.findall(line.split("Count")[0]):
                    self.position[axis.lower()] = float(value)
            if line.startswith("FIRMWARE_NAME:"):
                self.connection["firmware"] = line[len("FIRMWARE_NAME:"):].split(" SOURCE_CODE_URL")[0].strip()
            if line.startswith("//action:"):
                action = line[len("//action:"):].strip().lower()
                threading.Thread(target=self._printer_action, args=(action,), daemon=True).start()
            self.touch()
        if not (quiet or line == "ok"):
            self.add_console("recv", line)

    def _printer_action(self, action):
        try:
            if action == "pause":
                self.job_action("pause")
            elif action == "resume":
                self.job_action("resume")
            elif action == "cancel":
                self.job_action("cancel")
        except ApiError:
            pass

    def require_link(self):
        link = self.link
        if link is None or link.closed:
            raise ApiError(409, "the printer is not connected")
        return link

    def command(self, *commands):
        link = self.require_link()
        try:
            for c in commands:
                link.send(c)
        except LinkError as exc:
            raise ApiError(409, str(exc))

    # -- status

    def status(self):
        with self.lock:
            job = dict(self.job)
            if job["state"] in ("printing", "paused") and job["started"] is not None:
                job["elapsed"] = round(self._elapsed(), 1)
                if job["progress"] > 0.01:
                    job["remaining"] = round(job["elapsed"] / job["progress"] * (1 - job["progress"]))
            job.pop("started", None)
            job.pop("paused_at", None)
            job.pop("paused_total", None)
            job["progress"] = round(job["progress"], 4)
            return {
                "job": job,
                "printer": {
                    "temps": json.loads(json.dumps(self.temps)),
                    "position": dict(self.position),
                    "fan": self.fan,
                    "motors": self.motors,
                },
                "connection": dict(self.connection, ports=[p["name"] for p in self.ports()]),
                "version": self.version,
            }

    def _elapsed(self):
        job = self.job
        now = time.monotonic()
        paused = job.get("paused_total", 0.0)
        if job["state"] == "paused" and job.get("paused_at"):
            paused += now - job["paused_at"]
        return max(0.0, now - job["started"] - paused)

    # -- files

    def list_files(self):
        out = []
        try:
            names = os.listdir(self.files_dir)
        except OSError:
            names = []
        for name in names:
            if name.startswith(".") or not is_gcode_name(name):
                continue
            path = os.path.join(self.files_dir, name)
            try:
                st = os.stat(path)
            except OSError:
                continue
            if not os.path.isfile(path):
                continue
            out.append({"name": name, "size": st.st_size, "modified": int(st.st_mtime)})
        out.sort(key=lambda f: (-f["modified"], f["name"].lower()))
        return out

    def file_path(self, name):
        clean = clean_file_name(name)
        if clean is None or clean != name or not is_gcode_name(clean):
            raise ApiError(400, "bad file name")
        path = os.path.join(self.files_dir, clean)
        if os.path.dirname(os.path.abspath(path)) != os.path.abspath(self.files_dir):
            raise ApiError(400, "bad file name")
        return path

    def existing_file(self, name):
        path = self.file_path(name)
        if not os.path.isfile(path) or os.path.islink(path):
            raise ApiError(404, "no such file: %s" % name)
        return path

    def busy_file(self):
        with self.lock:
            if self.job["state"] in ("printing", "paused"):
                return self.job["file"]
        return None

    def unique_name(self, name):
        stem, dot, ext = name.rpartition(".")
        candidate = name
        n = 2
        while os.path.exists(os.path.join(self.files_dir, candidate)):
            candidate = "%s (%d).%s" % (stem, n, ext)
            n += 1
        return candidate

    # -- jobs

    def start_job(self, name):
        path = self.existing_file(name)
        link = self.require_link()
        with self.lock:
            if self.job["state"] in ("printing", "paused"):
                raise ApiError(409, "a print is already running")
            try:
                size = os.path.getsize(path)
                handle = open(path, "rb")
            except OSError as exc:
                raise ApiError(409, "cannot open %s: %s" % (name, exc.strerror))
            self.job = self._new_job("printing", name, size)
            self.job["started"] = time.monotonic()
            self.job["paused_total"] = 0.0
            self._job_stop = threading.Event()
            stop = self._job_stop
            self.touch()
        log("print started: %s (%d bytes)" % (name, size))
        self.add_console("info", "print started: %s" % name)
        self.inhibitor.acquire()
        t = threading.Thread(target=self._stream, args=(handle, link, stop), name="print", daemon=True)
        self._job_thread = t
        t.start()
        return self.status()

    def _stream(self, handle, link, stop):
        try:
            with handle:
                pending = None
                while not stop.is_set():
                    if pending is None:
                        raw = handle.readline()
                        if not raw:
                            break
                        line = strip_gcode_line(raw.decode("utf-8", "replace"))
                        with self.lock:
                            self.job["bytes"] = handle.tell()
                            if self.job["size"]:
                                self.job["progress"] = min(0.999, self.job["bytes"] / self.job["size"])
                        if not line or re.match(r"[Mm]0*110(?!\d)", line):
                            continue
                        pending = line
                    if not link.wait_for_room(3, 0.2):
                        if link.closed:
                            return
                        continue
                    # Checked and queued under the lock, so a line read just
                    # before a pause, cancel or shutdown is never sent after it.
                    with self.lock:
                        if stop.is_set() or self.job["state"] not in ("printing", "paused"):
                            return
                        if self.job["state"] == "paused":
                            sent = False
                        else:
                            try:
                                link.send(pending, urgent=False)
                            except LinkError:
                                return
                            self.job["lines"] += 1
                            self.touch()
                            sent = True
                    if sent:
                        pending = None
                    else:
                        stop.wait(0.1)
                # The whole file is queued; the print ends when the printer has
                # acknowledged the last line.
                while not stop.is_set() and not link.closed and (
                        not link.is_idle() or self.job["state"] == "paused"):
                    time.sleep(0.05)
                with self.lock:
                    if not stop.is_set() and not link.closed and self.job["state"] == "printing":
                        self.job["progress"] = 1.0
                        self._end_job("finished", "")
                        log("print finished: %s" % self.job["file"])
                        self.add_console("info", "print finished: %s" % self.job["file"])
        except Exception as exc:  # a print must end in a clear state
            with self.lock:
                if self.job["state"] in ("printing", "paused"):
                    self._end_job("error", "print failed: %s" % exc)
            log_error("print failed: %r" % exc)

    def _end_job(self, state, message):
        if self.job["state"] in ("printing", "paused") and self.job["started"] is not None:
            self.job["elapsed"] = round(self._elapsed(), 1)
        self.job["state"] = state
        self.job["message"] = message
        self.job["remaining"] = None
        self._job_stop.set()
        self.touch()
        threading.Thread(target=self.inhibitor.release, daemon=True).start()

    def job_action(self, action):
        with self.lock:
            state = self.job["state"]
            if action == "pause":
                if state != "printing":
                    raise ApiError(409, "no print is running")
                self.job["state"] = "paused"
                self.job["paused_at"] = time.monotonic()
                self.touch()
                log("print paused")
            elif action == "resume":
                if state != "paused":
                    raise ApiError(409, "the print is not paused")
                self.job["paused_total"] = self.job.get("paused_total", 0.0) + (
                    time.monotonic() - self.job.get("paused_at", time.monotonic()))
                self.job["paused_at"] = None
                self.job["state"] = "printing"
                self.touch()
                log("print resumed")
            elif action == "cancel":
                if state not in ("printing", "paused"):
                    raise ApiError(409, "no print is running")
                self._end_job("cancelled", "cancelled by the user")
                link = self.link
                log("print cancelled: %s" % self.job["file"])
                self.add_console("info", "print cancelled")
                if link is not None:
                    link.drop_bulk()
                    link.write_raw("M108")  # end a heating wait, if one runs
                    for command, _ in SAFETY_COMMANDS:
                        try:
                            link.send(command)
                        except LinkError:
                            break
            else:
                raise ApiError(400, "unknown action: %s" % action)
        return self.status()

    # -- shutdown

    def shutdown(self, reason):
        """Stop a print and make the printer safe; used on SIGTERM, SIGINT and SIGHUP."""
        self.shutting_down = True
        with self.lock:
            if self.job["state"] in ("printing", "paused"):
                log("shutdown (%s): cancelling the print of %s at %d%%"
                    % (reason, self.job["file"], int(self.job["progress"] * 100)))
                self._end_job("cancelled", "the relay was stopped")
            link = self.link
        if link is not None and not link.closed:
            before = link.oks
            owed, written = link.write_now([c for c, _ in SAFETY_COMMANDS])
            what = dict(SAFETY_COMMANDS)
            log("shutdown (%s): sent %s" % (reason, ", ".join(
                "%s (%s)" % (c, what[c]) for c in written) or "nothing, the port failed"))
            # Wait briefly for the answers so the log says whether they arrived.
            deadline = time.monotonic() + 0.6
            while time.monotonic() < deadline and link.oks - before < owed and not link.closed:
                time.sleep(0.01)
            acked = max(0, min(len(written), link.oks - before - (owed - len(written))))
            log("shutdown (%s): printer acknowledged %d of %d" % (reason, acked, len(written)))
            link.close()
        else:
            log("shutdown (%s): no printer connected, nothing to switch off" % reason)
        self.inhibitor.release()
        if self.simulator is not None:
            self.simulator.close()


# --------------------------------------------------------------------------
# HTTP


STATIC_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".mjs": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".json": "application/json",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".ico": "image/x-icon",
    ".gcode": "text/plain; charset=utf-8",
    ".txt": "text/plain; charset=utf-8",
    ".woff2": "font/woff2",
}


class RelayServer(ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, port, printer, web_root, max_upload):
        self.relay_port = port
        self.printer = printer
        self.web_root = os.path.abspath(web_root)
        self.max_upload = max_upload
        self.allowed_hosts = {"127.0.0.1:%d" % port, "localhost:%d" % port}
        super().__init__(("127.0.0.1", port), RelayHandler)

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionError, TimeoutError)):
            return
        log_error("request from %s failed: %r" % (client_address[0], exc))


ROUTES = []


def route(method, pattern, mutating=None):
    def wrap(fn):
        ROUTES.append((method, re.compile("^" + pattern + "$"), fn,
                       method not in ("GET", "HEAD") if mutating is None else mutating))
        return fn
    return wrap


def _reject_constant(value):
    raise ValueError("not a number: %s" % value)


class RelayHandler(BaseHTTPRequestHandler):
    server_version = "QuillRelay/" + VERSION
    sys_version = ""
    protocol_version = "HTTP/1.1"
    timeout = 60
    error_content_type = "application/json"

    # -- plumbing

    def log_message(self, fmt, *args):
        pass

    def send_error(self, code, message=None, explain=None):
        # Also used by the base class for malformed request lines and headers.
        if code == 505:
            code, message = 400, "unsupported HTTP version"
        if self.request_version == "HTTP/0.9":
            # An unreadable request line leaves the 0.9 default, which would
            # suppress the status line and headers of the answer.
            self.request_version = "HTTP/1.0"
        try:
            self.close_connection = True
            self._json(code, {"error": message or self.responses.get(code, ("error",))[0]},
                       headers={"Connection": "close"})
        except OSError:
            pass

    def _json(self, status, obj, headers=None):
        body = json.dumps(obj).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        self._dispatch("GET")

    def do_HEAD(self):
        self._dispatch("HEAD")

    def do_POST(self):
        self._dispatch("POST")

    def do_PUT(self):
        self._dispatch("PUT")

    def do_DELETE(self):
        self._dispatch("DELETE")

    def do_PATCH(self):
        self._dispatch("PATCH")

    def do_OPTIONS(self):
        self._dispatch("OPTIONS")

    @property
    def origin(self):
        return "http://" + (self.headers.get("Host") or "")

    def _dispatch(self, method):
        printer = self.server.printer
        try:
            host = (self.headers.get("Host") or "").strip().lower()
            if host not in self.server.allowed_hosts:
                self._discard_body()
                raise ApiError(403, "this relay only answers requests for 127.0.0.1:%d"
                               % self.server.relay_port)
            url = urllib.parse.urlsplit(self.path)
            path = url.path
            self.query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
            allowed = []
            for m, regex, fn, mutating in ROUTES:
                match = regex.match(path)
                if not match:
                    continue
                if m != method and not (method == "HEAD" and m == "GET"):
                    allowed.append(m)
                    continue
                if mutating:
                    marker = self.headers.get("X-Quillmar")
                    origin = self.headers.get("Origin")
                    if marker != "1" and origin != "http://" + host:
                        self._discard_body()
                        raise ApiError(403, "changes need the X-Quillmar header or a same-origin request")
                args = [urllib.parse.unquote(g, errors="strict") for g in match.groups()]
                fn(self, printer, *args)
                return
            self._discard_body()
            if allowed:
                raise ApiError(405, "method %s is not allowed here" % method)
            raise ApiError(404, "not found: %s" % path)
        except ApiError as exc:
            headers = {}
            if exc.status == 405:
                headers["Allow"] = ", ".join(sorted(set(allowed)))
            if exc.status in (403, 411, 413):
                self.close_connection = True
            self._json(exc.status, {"error": exc.message}, headers)
        except UnicodeDecodeError:
            self._json(400, {"error": "bad characters in the address"})
        except (ConnectionError, TimeoutError):
            self.close_connection = True
        except Exception as exc:
            log_error("%s %s failed: %r" % (method, self.path[:200], exc))
            try:
                self.close_connection = True
                self._json(500, {"error": "internal error"})
            except OSError:
                pass

    # -- bodies

    def _content_length(self, limit):
        if self.headers.get("Transfer-Encoding"):
            self.close_connection = True
            raise ApiError(411, "send a Content-Length, not a chunked body")
        raw = self.headers.get("Content-Length")
        if raw is None:
            return 0
        if not raw.strip().isdigit():
            self.close_connection = True
            raise ApiError(400, "bad Content-Length")
        length = int(raw)
        if length > limit:
            self.close_connection = True
            raise ApiError(413, "the body is larger than %d bytes" % limit)
        return length

    def _discard_body(self):
        try:
            raw = self.headers.get("Content-Length")
            if raw and raw.strip().isdigit() and int(raw) <= MAX_JSON_BODY:
                self.rfile.read(int(raw))
            elif raw or self.headers.get("Transfer-Encoding"):
                self.close_connection = True
        except (OSError, ValueError):
            self.close_connection = True

    def _read_exact(self, length):
        data = self.rfile.read(length) if length else b""
        if len(data) != length:
            self.close_connection = True
            raise ApiError(400, "the body ended early")
        return data

    def json_body(self):
        length = self._content_length(MAX_JSON_BODY)
        data = self._read_exact(length)
        if not data.strip():
            raise ApiError(400, "a JSON object is required")
        try:
            obj = json.loads(data.decode("utf-8"), parse_constant=_reject_constant)
        except (ValueError, UnicodeDecodeError) as exc:
            raise ApiError(400, "malformed JSON: %s" % str(exc)[:120])
        if not isinstance(obj, dict):
            raise ApiError(400, "a JSON object is required")
        return obj


def _number(body, key, low, high, required=True, default=None):
    value = body.get(key, default)
    if value is None:
        if required:
            raise ApiError(400, "%s is required" % key)
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ApiError(400, "%s must be a number" % key)
    if not low <= value <= high:
        raise ApiError(400, "%s must be between %g and %g" % (key, low, high))
    return value


def _string(body, key, max_len=200):
    value = body.get(key)
    if not isinstance(value, str) or not value:
        raise ApiError(400, "%s must be a non-empty string" % key)
    if len(value) > max_len:
        raise ApiError(400, "%s is too long" % key)
    return value


def _fmt(value):
    text = ("%.3f" % value).rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


# -- static pages


def _serve_file(handler, path, content_type, attachment_name=None):
    try:
        st = os.stat(path)
        handle = open(path, "rb")
    except OSError:
        raise ApiError(404, "not found")
    with handle:
        handler.send_response(200)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(st.st_size))
        handler.send_header("X-Content-Type-Options", "nosniff")
        if attachment_name is not None:
            quoted = urllib.parse.quote(attachment_name)
            ascii_name = attachment_name.encode("ascii", "replace").decode().replace('"', "_").replace("?", "_")
            handler.send_header("Content-Disposition",
                                "attachment; filename=\"%s\"; filename*=UTF-8''%s" % (ascii_name, quoted))
            handler.send_header("Cache-Control", "no-store")
        else:
            handler.send_header("Cache-Control", "no-cache")
        handler.end_headers()
        if handler.command == "HEAD":
            return
        while True:
            chunk = handle.read(256 * 1024)
            if not chunk:
                break
            handler.wfile.write(chunk)


@route("GET", r"/(?:index\.html)?")
def get_index(h, printer):
    _serve_file(h, os.path.join(h.server.web_root, "index.html"), STATIC_TYPES[".html"])


@route("GET", r"/src/(.+)")
def get_static(h, printer, rel):
    base = os.path.realpath(os.path.join(h.server.web_root, "src"))
    if "\x00" in rel:
        raise ApiError(400, "bad path")
    path = os.path.realpath(os.path.join(base, rel))
    if not path.startswith(base + os.sep) or not os.path.isfile(path):
        raise ApiError(404, "not found: /src/%s" % rel)
    ext = os.path.splitext(path)[1].lower()
    _serve_file(h, path, STATIC_TYPES.get(ext, "application/octet-stream"))


# -- API


@route("GET", r"/api/info")
def api_info(h, printer):
    h._json(200, {"relay": "quillmar", "version": VERSION})


@route("GET", r"/api/status")
def api_status(h, printer):
    h._json(200, printer.status())


@route("GET", r"/api/events")
def api_events(h, printer):
    h.close_connection = True
    h.send_response(200)
    h.send_header("Content-Type", "text/event-stream")
    h.send_header("Cache-Control", "no-store")
    h.send_header("Connection", "close")
    h.end_headers()
    if h.command == "HEAD":
        return
    h.wfile.write(b"retry: 1000\n\n")
    seen_version = -1
    try:
        seen_console = int((h.query.get("console") or ["0"])[0])
    except ValueError:
        seen_console = 0
    last_write = 0.0
    while not printer.shutting_down:
        with printer.lock:
            if printer.version == seen_version:
                printer.changed.wait(1.0)
            version = printer.version
            lines = [c for c in printer.console if c["n"] > seen_console]
        now = time.monotonic()
        out = []
        if version != seen_version:
            seen_version = version
            out.append("event: status\ndata: %s\n\n" % json.dumps(printer.status()))
        if lines:
            seen_console = lines[-1]["n"]
            out.append("event: console\ndata: %s\n\n" % json.dumps(lines[-200:]))
        if not out and now - last_write > 15:
            out.append(": keep-alive\n\n")
        if out:
            h.wfile.write("".join(out).encode("utf-8"))
            h.wfile.flush()
            last_write = now
        time.sleep(0.2)  # at most five updates a second


@route("GET", r"/api/connection")
def api_connection(h, printer):
    h._json(200, {"connection": printer.status()["connection"], "ports": printer.ports()})


@route("POST", r"/api/connection")
def api_connection_change(h, printer):
    body = h.json_body()
    action = body.get("action")
    if action == "connect":
        port = body.get("port")
        if port is not None and not isinstance(port, str):
            raise ApiError(400, "port must be a string")
        h._json(200, printer.connect(port))
    elif action == "disconnect":
        printer.disconnect()
        h._json(200, printer.status())
    else:
        raise ApiError(400, "action must be connect or disconnect")


@route("GET", r"/api/files")
def api_files(h, printer):
    h._json(200, {"files": printer.list_files(), "printing": printer.busy_file()})


@route("POST", r"/api/files")
def api_upload(h, printer):
    raw_name = (h.query.get("name") or [""])[0] or h.headers.get("X-File-Name", "")
    name = clean_file_name(urllib.parse.unquote(raw_name))
    if name is None:
        raise ApiError(400, "the upload needs a file name (?name=...)")
    if not is_gcode_name(name):
        raise ApiError(415, "only G-code files (.gcode, .gco, .g) can be stored")
    length = h._content_length(h.server.max_upload)
    os.makedirs(printer.files_dir, mode=0o700, exist_ok=True)
    tmp = os.path.join(printer.files_dir, ".upload-%d-%d" % (os.getpid(), threading.get_ident()))
    try:
        with open(tmp, "wb") as out:
            remaining = length
            while remaining:
                chunk = h.rfile.read(min(remaining, 256 * 1024))
                if not chunk:
                    h.close_connection = True
                    raise ApiError(400, "the upload ended early")
                out.write(chunk)
                remaining -= len(chunk)
        with printer.lock:
            stored = printer.unique_name(name)
            os.replace(tmp, os.path.join(printer.files_dir, stored))
    finally:
        if os.path.exists(tmp):
            try:
                os.unlink(tmp)
            except OSError:
                pass
    log("stored upload %s (%d bytes)" % (stored, length))
    printer.touch()
    h._json(201, {"name": stored, "size": length})


@route("GET", r"/api/files/([^/]+)")
def api_download(h, printer, name):
    path = printer.existing_file(name)
    head = (h.query.get("head") or [None])[0]
    if head is None:
        _serve_file(h, path, "text/plain; charset=utf-8", attachment_name=name)
        return
    # The first bytes, shown inline as a preview.
    if not head.isdigit() or not 1 <= int(head) <= 65536:
        raise ApiError(400, "head must be between 1 and 65536")
    with open(path, "rb") as f:
        data = f.read(int(head))
    h.send_response(200)
    h.send_header("Content-Type", "text/plain; charset=utf-8")
    h.send_header("Content-Length", str(len(data)))
    h.send_header("Cache-Control", "no-store")
    h.send_header("X-Content-Type-Options", "nosniff")
    h.end_headers()
    if h.command != "HEAD":
        h.wfile.write(data)


@route("DELETE", r"/api/files/([^/]+)")
def api_delete(h, printer, name):
    path = printer.existing_file(name)
    with printer.lock:
        if printer.busy_file() == name:
            raise ApiError(409, "%s is being printed" % name)
        os.unlink(path)
    log("deleted %s" % name)
    printer.touch()
    h._json(200, {"deleted": name})


@route("POST", r"/api/files/([^/]+)/rename")
def api_rename(h, printer, name):
    body = h.json_body()
    path = printer.existing_file(name)
    wanted = _string(body, "name", 200)
    new = clean_file_name(wanted)
    if new is None:
        raise ApiError(400, "bad file name")
    if not is_gcode_name(new):
        raise ApiError(400, "the new name must end in .gcode, .gco or .g")
    target = printer.file_path(new)
    with printer.lock:
        if printer.busy_file() == name:
            raise ApiError(409, "%s is being printed" % name)
        if new != name and os.path.exists(target):
            raise ApiError(409, "a file named %s already exists" % new)
        os.rename(path, target)
    log("renamed %s to %s" % (name, new))
    printer.touch()
    h._json(200, {"name": new})


@route("POST", r"/api/job")
def api_job(h, printer):
    body = h.json_body()
    action = body.get("action")
    if action == "start":
        h._json(200, printer.start_job(_string(body, "file")))
    elif action in ("pause", "resume", "cancel"):
        h._json(200, printer.job_action(action))
    else:
        raise ApiError(400, "action must be start, pause, resume or cancel")


def _not_while_printing(printer):
    if printer.busy_file() is not None and printer.job["state"] == "printing":
        raise ApiError(409, "not while a print is running; pause it first")


@route("POST", r"/api/printer/temperature")
def api_temperature(h, printer):
    body = h.json_body()
    heater = body.get("heater")
    limits = {"hotend": ("M104", 275), "bed": ("M140", 120)}
    if heater not in limits:
        raise ApiError(400, "heater must be hotend or bed")
    code, high = limits[heater]
    target = _number(body, "target", 0, high)
    printer.command("%s S%s" % (code, _fmt(target)), "M105")
    with printer.lock:
        printer.temps[heater]["target"] = float(target)
        printer.touch()
    h._json(200, printer.status())


@route("POST", r"/api/printer/jog")
def api_jog(h, printer):
    body = h.json_body()
    _not_while_printing(printer)
    moves = []
    for axis in "xyz":
        value = _number(body, axis, -500, 500, required=False)
        if value:
            moves.append("%s%s" % (axis.upper(), _fmt(value)))
    if not moves:
        raise ApiError(400, "give at least one of x, y, z")
    feed = _number(body, "feed", 60, 30000, required=False, default=3000)
    printer.command("G91", "G0 %s F%s" % (" ".join(moves), _fmt(feed)), "G90", "M114")
    with printer.lock:
        printer.motors = True
    h._json(200, printer.status())


@route("POST", r"/api/printer/home")
def api_home(h, printer):
    body = h.json_body()
    _not_while_printing(printer)
    axes = body.get("axes", "xyz")
    if not isinstance(axes, str) or not axes or any(a not in "xyz" for a in axes.lower()):
        raise ApiError(400, "axes must be letters from x, y, z")
    letters = "".join(sorted(set(axes.upper())))
    printer.command("G28" if letters == "XYZ" else "G28 " + " ".join(letters), "M114")
    with printer.lock:
        printer.motors = True
    h._json(200, printer.status())


@route("POST", r"/api/printer/extrude")
def api_extrude(h, printer):
    body = h.json_body()
    _not_while_printing(printer)
    amount = _number(body, "amount", -100, 100)
    printer.command("M83", "G1 E%s F300" % _fmt(amount), "M82")
    h._json(200, printer.status())


@route("POST", r"/api/printer/fan")
def api_fan(h, printer):
    body = h.json_body()
    speed = _number(body, "speed", 0, 100)
    pwm = int(round(speed * 255 / 100))
    printer.command("M106 S%d" % pwm if pwm else "M107")
    with printer.lock:
        printer.fan = int(round(speed))
        printer.touch()
    h._json(200, printer.status())


@route("POST", r"/api/printer/motors-off")
def api_motors_off(h, printer):
    h._discard_body()
    _not_while_printing(printer)
    printer.command("M84")
    with printer.lock:
        printer.motors = False
        printer.touch()
    h._json(200, printer.status())


@route("POST", r"/api/printer/emergency-stop")
def api_emergency(h, printer):
    h._discard_body()
    link = printer.require_link()
    with printer.lock:
        if printer.job["state"] in ("printing", "paused"):
            printer._end_job("cancelled", "emergency stop")
    link.write_raw("M112")
    printer.add_console("send", "M112")
    log("emergency stop sent")
    h._json(200, printer.status())


@route("GET", r"/api/console")
def api_console(h, printer):
    try:
        after = int((h.query.get("after") or ["0"])[0])
    except ValueError:
        raise ApiError(400, "after must be a number")
    with printer.lock:
        lines = [c for c in printer.console if c["n"] > after]
        last = printer.console_seq
    h._json(200, {"lines": lines, "last": last})


@route("POST", r"/api/console")
def api_console_send(h, printer):
    body = h.json_body()
    text = _string(body, "command", 120).strip()
    if not text or any(ord(c) < 32 or ord(c) > 126 for c in text):
        raise ApiError(400, "one line of printable ASCII, please")
    if re.match(r"[Nn]\d", text) or "*" in text:
        raise ApiError(400, "line numbers and checksums are added by the relay")
    if re.match(r"[Mm]0*112(?!\d)", text):
        return api_emergency(h, printer)
    if re.match(r"[Mm]0*110(?!\d)", text):
        raise ApiError(400, "M110 is managed by the relay")
    printer.command(text)
    h._json(200, {"queued": text})


# --------------------------------------------------------------------------
# program entry


def default_files_dir():
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "quillmar", "gcodes")


def parse_args(argv):
    p = argparse.ArgumentParser(prog="quill_relay.py", description="Quillmar printer relay")
    p.add_argument("--port", type=int, default=DEFAULT_PORT, help="HTTP port on 127.0.0.1")
    p.add_argument("--fake-port", metavar="NAME", help="offer a simulated printer under this port name")
    p.add_argument("--only-fake", action="store_true", help="never touch real serial devices")
    p.add_argument("--no-caffeinate", action="store_true", help="do not hold a sleep inhibitor while printing")
    p.add_argument("--files-dir", help="where uploaded G-code is kept")
    p.add_argument("--max-upload", type=int, default=DEFAULT_MAX_UPLOAD, help="largest upload in bytes")
    p.add_argument("--answer-timeout", type=float, default=10.0, help="seconds without a printer reply")
    p.add_argument("--sim-speed", type=float, default=1.0, help="time factor of the simulated printer")
    p.add_argument("--sim-noise", type=int, default=0, help="garble every Nth line the simulator receives")
    p.add_argument("--sim-log", action="store_true", help="log each command the simulator executes")
    args = p.parse_args(argv)
    if not 1 <= args.port <= 65535:
        p.error("--port must be between 1 and 65535")
    if args.max_upload < 1:
        p.error("--max-upload must be positive")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    web_root = os.getcwd()
    if not os.path.isfile(os.path.join(web_root, "index.html")):
        script_web = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        if os.path.isfile(os.path.join(script_web, "index.html")):
            web_root = script_web
    stop = threading.Event()
    caught = []

    def on_signal(signum, frame):
        caught.append(signal.Signals(signum).name)
        stop.set()

    # A closed terminal's SIGHUP ends the relay the same orderly way as SIGTERM and SIGINT:
    # the print is cancelled and the printer made safe.
    for caught_signal in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(caught_signal, on_signal)

    files_dir = os.path.abspath(args.files_dir or default_files_dir())
    printer = Printer(files_dir, fake_port=args.fake_port, only_fake=args.only_fake,
                      sim_speed=args.sim_speed, sim_noise=args.sim_noise, sim_log=args.sim_log,
                      inhibitor=SleepInhibitor(not args.no_caffeinate),
                      answer_timeout=args.answer_timeout)
    try:
        server = RelayServer(args.port, printer, web_root, args.max_upload)
    except OSError as exc:
        reason = exc.strerror or str(exc)
        if exc.errno == errno.EADDRINUSE:
            reason = "the port is already in use by another program"
        sys.stderr.write("quill_relay: cannot listen on 127.0.0.1:%d: %s\n" % (args.port, reason))
        sys.stderr.flush()
        return 2
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                     name="http", daemon=True).start()
    log("Quillmar relay %s listening on http://127.0.0.1:%d/ (files in %s)" % (VERSION, args.port, files_dir))
    try:
        os.makedirs(files_dir, mode=0o700, exist_ok=True)
    except OSError as exc:
        log_error("cannot create %s: %s" % (files_dir, exc.strerror))
    if args.fake_port is not None:
        def first_connect():
            try:
                printer.connect(args.fake_port)
            except ApiError as exc:
                log_error("could not connect to %s: %s" % (args.fake_port, exc.message))
        threading.Thread(target=first_connect, name="connect", daemon=True).start()
    elif not args.only_fake:
        found = detect_serial_ports()
        if found:
            log("serial ports found: %s" % ", ".join(p["name"] for p in found))
        else:
            log("no serial ports found; connect a printer and pick its port in the page")

    while not stop.wait(0.05):
        pass
    reason = caught[0] if caught else "stop"
    log("received %s, stopping" % reason)
    try:
        printer.shutdown(reason)
    except Exception as exc:  # shutting down must not fail half-way
        log_error("shutdown trouble: %r" % exc)
    server.shutdown()
    server.server_close()
    log("relay stopped")
    return 0


if __name__ == "__main__":
    try:
        code = main()
    except SystemExit:
        raise
    except BaseException as exc:
        sys.stderr.write("quill_relay: unexpected failure: %s: %s\n" % (type(exc).__name__, exc))
        sys.stderr.flush()
        code = 1
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        pass
    os._exit(code)
