"""The printer's shared state: the one lock over it with the change notice the
page waits on and the console, and what the printer reported and was told."""

import collections
import threading
import time

from .gcode import _POS


class Monitor:
    """The lock every part of the printer takes, the change counter the page
    waits on, and the console.  The Printer makes it and hands it to its job
    control; both change the state they own under this lock."""

    CONSOLE_LINES = 600

    def __init__(self):
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)
        self.version = 0
        self._console = collections.deque(maxlen=self.CONSOLE_LINES)
        self._console_seq = 0

    def touch(self):
        with self.lock:
            self.version += 1
            self.changed.notify_all()

    def wait_for(self, predicate, timeout):
        """Wait until predicate() holds (called with the lock held); True if it did."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
            return True

    def wait_for_change(self, seen_version, seen_console, timeout):
        """Wait up to ``timeout`` for a change after ``seen_version``; returns
        the version now and the console lines after ``seen_console``."""
        with self.lock:
            if self.version == seen_version:
                self.changed.wait(timeout)
            return self.version, [c for c in self._console if c["n"] > seen_console]

    def add_console(self, direction, text):
        with self.lock:
            self._console_seq += 1
            self._console.append({"n": self._console_seq, "dir": direction, "text": text})
            self.changed.notify_all()

    def console_after(self, after):
        """The console lines after number ``after``, and the last number given."""
        with self.lock:
            return [c for c in self._console if c["n"] > after], self._console_seq


class PrinterReadings:
    """What the printer reported (temperatures, where the head is) and what it
    was told, in the order it was written: modes, feed rate, heater targets,
    fan, motors and homing.  Only the Printer changes it, with the monitor's
    lock held; the job control reads it under the same lock to note and
    restore how a paused print left the printer."""

    def __init__(self):
        self.temps = {"hotend": {"actual": None, "target": 0.0}, "bed": {"actual": None, "target": 0.0}}
        self.position = {"x": None, "y": None, "z": None, "e": None}
        self.fan = 0  # percent, as the page shows it
        self.motors = False
        self.position_reports = 0
        self.reset_tracking()

    def reset_tracking(self):
        """What a freshly started firmware assumes."""
        self.modes = {"absolute": True, "e_absolute": True, "feed": None}
        self.fan_pwm = 0
        self.axis_ref = {axis: "unhomed-0" for axis in "XYZ"}
        self.releases = 0
        self.motion_count = 0

    def note_sent(self, code, p):
        """A command was written to the printer: ``code`` with its words ``p``."""
        modes = self.modes
        if code == "M106":
            s = p.get("S")
            self.fan_pwm = int(255 if s is None else max(0, min(255, s)))
            self.fan = int(round(self.fan_pwm * 100 / 255))
        elif code == "M107":
            self.fan_pwm = 0
            self.fan = 0
        elif code in ("M84", "M18"):
            if "S" not in p:  # M84 S sets the idle time-out only
                axes = [a for a in "XYZ" if a in p] or list("XYZ")
                self.releases += 1
                for axis in axes:
                    self.axis_ref[axis] = "released-%d" % self.releases
                if not any(a in p for a in "XYZE"):
                    self.motors = False
        elif code in ("M104", "M109", "M140", "M190"):
            value = p.get("S")
            if value is None:
                value = p.get("R")
            if value is not None:
                key = "hotend" if code in ("M104", "M109") else "bed"
                self.temps[key]["target"] = float(max(0.0, value))
        elif code == "G90":
            modes["absolute"] = modes["e_absolute"] = True
        elif code == "G91":
            modes["absolute"] = modes["e_absolute"] = False
        elif code == "M82":
            modes["e_absolute"] = True
        elif code == "M83":
            modes["e_absolute"] = False
        elif code == "M112":
            self.releases += 1
            for axis in "XYZ":
                self.axis_ref[axis] = "released-%d" % self.releases
        if code in ("G0", "G1", "G2", "G3") and p.get("F"):
            modes["feed"] = p["F"]
        if code in ("G0", "G1", "G2", "G3", "G28", "G29", "G30"):
            self.motors = True
            self.motion_count += 1
        if code == "G28":
            for axis in [a for a in "XYZ" if a in p] or list("XYZ"):
                self.axis_ref[axis] = "homed"

    def note_temperatures(self, temps):
        for key, (actual, target) in temps.items():
            self.temps[key]["actual"] = actual
            if target is not None:
                self.temps[key]["target"] = target

    def note_position_report(self, line):
        for axis, value in _POS.findall(line.split("Count")[0]):
            self.position[axis.lower()] = float(value)
        self.position_reports += 1

    def set_motors(self, on):
        self.motors = on

    def forget(self, written):
        """The link is gone: readings are unknown; a heater target is what the
        printer was last told, or unknown when it could not be told 0."""
        for key, command in (("hotend", "M104 S0"), ("bed", "M140 S0")):
            self.temps[key]["actual"] = None
            if command not in written:
                self.temps[key]["target"] = None
        self.position = {"x": None, "y": None, "z": None, "e": None}

    def pause_notes(self, position):
        """How a paused print left the printer; ``position`` is where the head
        was reported after the queued lines had run, or None."""
        return {
            "position": position if position and all(position[a] is not None for a in "xyze") else None,
            "modes": dict(self.modes),
            "hotend": self.temps["hotend"]["target"],
            "bed": self.temps["bed"]["target"],
            "hotend_actual": self.temps["hotend"]["actual"],
            "bed_actual": self.temps["bed"]["actual"],
            "fan": self.fan_pwm,
            "axes": dict(self.axis_ref),
            "motion": self.motion_count,
        }

    def snapshot(self):
        return {
            "temps": {key: dict(value) for key, value in self.temps.items()},
            "position": dict(self.position),
            "fan": self.fan,
            "motors": self.motors,
        }
