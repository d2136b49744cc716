"""A Marlin-like printer behind a pseudo-terminal, for running without hardware."""

import collections
import errno
import fcntl
import math
import os
import re
import select
import struct
import termios
import threading
import time

from .common import VERSION, log
from .gcode import checksum, parse_words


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

    # Fault switches, for tests and for trying the host against a bad board:
    #   line_buffer          longest line taken, terminator included; the rest
    #                        of a longer line is lost, as in firmware
    #   drop_ok_at_line      the "ok" of this numbered line is never sent
    #   garbage_every        every Nth answer is preceded by a line of garbage
    #   reset_at_line        the board resets on receiving this numbered line
    #   mute_at_line         from this numbered line on, lines are received
    #                        but neither executed nor answered
    #   stop_reading_at_line from this numbered line on, nothing is read
    #   report_every         seconds between unasked temperature reports
    #   halt_at_line         on this numbered line the firmware halts, as on
    #                        thermal runaway: it reports so and answers nothing more
    #   stray_error_at_line  on this numbered line it reports a halt (as another
    #                        host's M118 would make it) but goes on answering
    FAULTS = ("line_buffer", "drop_ok_at_line", "garbage_every", "reset_at_line",
              "mute_at_line", "stop_reading_at_line", "report_every", "halt_at_line",
              "stray_error_at_line")
    HISTORY = 20000  # lines kept in received and executed

    def __init__(self, name, speed=1.0, noise_every=0, echo_log=False, line_buffer=4096,
                 drop_ok_at_line=0, garbage_every=0, reset_at_line=0, mute_at_line=0,
                 stop_reading_at_line=0, report_every=0.0, halt_at_line=0, stray_error_at_line=0):
        self.name = name
        self.speed = max(0.01, float(speed))
        self.noise_every = int(noise_every)
        self.echo_log = echo_log
        self.line_buffer = max(8, int(line_buffer))
        self.drop_ok_at_line = int(drop_ok_at_line)
        self.garbage_every = int(garbage_every)
        self.reset_at_line = int(reset_at_line)
        self.mute_at_line = int(mute_at_line)
        self.stop_reading_at_line = int(stop_reading_at_line)
        self.report_every = float(report_every)
        self.halt_at_line = int(halt_at_line)
        self.stray_error_at_line = int(stray_error_at_line)
        self.muted = False
        self.reading = True
        self.emergency_at = None  # monotonic time the emergency parser saw M112
        self._answers = 0
        self._drop_next_ok = False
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
        self.received = collections.deque(maxlen=self.HISTORY)  # raw lines, for diagnostics and tests
        self.executed = collections.deque(maxlen=self.HISTORY)  # commands that passed the framing checks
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
            if self._emergency_requested():
                return
            time.sleep(min(0.02, end - now))

    # -- output

    def _send(self, text):
        if self._drop_next_ok and text.startswith("ok"):
            self._drop_next_ok = False
            return
        data = (text + "\n").encode("ascii", "replace")
        self._answers += 1
        if self.garbage_every and self._answers % self.garbage_every == 0:
            data = b"\xff\xfe~\x07#!garbage\x1b[0m\n" + data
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
        next_report = time.monotonic() + self.report_every
        while not self._stop.is_set():
            if self.report_every and not hung_up and time.monotonic() >= next_report:
                next_report = time.monotonic() + self.report_every
                self._send(" " + self._temp_report())
            if not self.reading:
                self._stop.wait(0.1)
                continue
            try:
                wait = min(0.5, self.report_every) if self.report_every else 0.5
                ready, _, _ = select.select([self.master, self._wake_r], [], [], wait)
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
            while b"\n" in buf and self.reading:
                raw, buf = buf.split(b"\n", 1)
                # What does not fit the line buffer is lost, as in firmware.
                raw = raw[:self.line_buffer - 1]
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
        if self.muted:
            if self.echo_log:
                log("simulator %s received unanswered: %s" % (self.name, line))
            return
        if self.halted:
            if self.echo_log:
                log("simulator %s received unanswered: %s" % (self.name, line))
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
            if self._fault_at(number):
                return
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

    def _fault_at(self, number):
        """Apply the fault switches for a numbered line; True when it is lost."""
        if self.reset_at_line and number == self.reset_at_line:
            self.reset_at_line = 0
            self._boot()
            return True
        if self.mute_at_line and number >= self.mute_at_line:
            self.muted = True
            return True
        if self.stop_reading_at_line and number >= self.stop_reading_at_line:
            self.reading = False
        if self.halt_at_line and number == self.halt_at_line:
            self.halt_at_line = 0
            self.hotend_target = self.bed_target = 0.0
            self.halted = True
            self._send("Error:Thermal Runaway, system stopped! Heater_ID: 0")
            self._send("Error:Printer halted. kill() called!")
            return True
        if self.stray_error_at_line and number == self.stray_error_at_line:
            self.stray_error_at_line = 0
            self._send("Error:Printer halted. kill() called!")
        if self.drop_ok_at_line and number == self.drop_ok_at_line:
            self.drop_ok_at_line = 0
            self._drop_next_ok = True
        return False

    # -- commands

    def execute(self, command):
        code, p = parse_words(command)
        self._tick()
        if code == "M118":
            # Echo the text as given, after the A1/E1/Pn switches.
            text = re.sub(r"^\s*[Mm]0*118((\s+[AaEePp]\d)*)\s*", "", command)
            self._send(text)
            self._send("ok")
            return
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
        if len(self._pending) > 65536:
            self._pending = self._pending[-4096:]  # a flood is not kept whole
        return re.search(rb"(^|\n)M108\b", self._pending) is not None

    def _emergency_requested(self):
        """The emergency parser: M112 acts while a command is still running."""
        if self.halted:
            return True
        self._break_requested()
        if re.search(rb"(^|\n)M112\b", self._pending):
            self._emergency_stop()
            return True
        return False

    def _emergency_stop(self):
        if self.emergency_at is None:
            self.emergency_at = time.monotonic()
        self.received.append("M112")
        if self.echo_log:
            log("simulator %s executed: M112 (emergency parser)" % self.name)
        self._cmd_M112({})

    def _wait_heater(self, reached):
        start = time.monotonic()
        while not self._stop.is_set() and not reached():
            if self._emergency_requested():
                return False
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


def simulator_factory(speed=1.0, noise_every=0, echo_log=False, faults=None):
    """A maker of simulated printers with these settings: called with a port
    name, it returns a started FirmwareSimulator.  The Printer is given one
    and calls it on its first connect to the simulated port, so the
    simulator's settings stay out of the Printer."""
    faults = dict(faults or {})
    unknown = set(faults) - set(FirmwareSimulator.FAULTS)
    if unknown:
        raise ValueError("unknown simulator faults: %s" % ", ".join(sorted(unknown)))

    def make(name):
        return FirmwareSimulator(name, speed=speed, noise_every=noise_every, echo_log=echo_log,
                                 **faults).start()
    return make
