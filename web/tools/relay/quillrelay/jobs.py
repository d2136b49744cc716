"""Print jobs: streaming a stored file to the printer, pause, resume and cancel."""

import re
import threading
import time

from .common import ApiError, log, log_error
from .gcode import find_overlong_line, format_number, iter_file_lines, strip_gcode_line
from .link import LinkError


class FileLine(str):
    """A print line that carries its line number in the file, so that the
    line the printer was sent last can be named when the print ends early."""

    def __new__(cls, text, number):
        line = super().__new__(cls, text)
        line.number = number
        return line


class JobControl:
    """The job half of the Printer; it relies on the Printer's lock, link and state.

    Pausing notes how the print left the printer once the lines already
    queued have run: positioning and extrusion modes, feed rate, heater
    targets, fan, where the head is and which axes are homed.  Meanwhile the
    user's commands wait.  While paused the user may change anything (jog,
    home, extrude, temperatures, fan, the console); resuming puts it all back
    before the file goes on, or refuses when it cannot (the position was lost
    to released motors, or was never learnt and the head moved)."""

    TRAVEL_FEED = 3000

    def busy_file(self):
        with self.lock:
            if self.job["state"] in ("printing", "paused"):
                return self.job["file"]
        return None

    # -- jobs

    def start_job(self, name):
        if self.busy_file() is not None:
            raise ApiError(409, "a print is already running")
        path = self.files.existing_file(name)
        link = self.require_link()
        try:
            handle = open(path, "rb")
        except OSError as exc:
            raise ApiError(409, "cannot open %s: %s" % (name, exc.strerror))
        try:
            overlong = find_overlong_line(handle, self.line_buffer)
            size = handle.tell()
            handle.seek(0)
        except OSError as exc:
            handle.close()
            raise ApiError(409, "cannot read %s: %s" % (name, exc.strerror))
        if overlong is not None:
            handle.close()
            raise ApiError(422, "%s cannot be printed: line %d is %d characters long as sent, "
                           "the printer takes at most %d" % (name, overlong[0], overlong[1], self.line_buffer - 1))
        with self.lock:
            if self.job["state"] in ("printing", "paused"):
                handle.close()
                raise ApiError(409, "a print is already running")
            self.job = self._new_job("printing", name, size)
            self.job["started"] = time.monotonic()
            self.job["paused_total"] = 0.0
            self._job_stop = threading.Event()
            self._pause = None
            stop = self._job_stop
            link.open_bulk()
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
                lines = iter_file_lines(handle)
                pending = None
                while not stop.is_set():
                    if pending is None:
                        item = next(lines, None)
                        if item is None:
                            break
                        number, text, offset = item
                        line = strip_gcode_line(text)
                        with self.lock:
                            self.job["bytes"] = offset
                            if self.job["size"]:
                                self.job["progress"] = min(0.999, offset / self.job["size"])
                        if not line or re.match(r"[Mm]\s*0*110(?!\d)", line):
                            continue
                        pending = FileLine(line, number)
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

    # -- pausing and resuming

    PAUSE_NOTE_TIMEOUT = 30.0

    def _note_pause(self, stop, notes):
        """Wait for the queued print lines to run, then note the printer's state."""
        link = self.link
        deadline = time.monotonic() + self.PAUSE_NOTE_TIMEOUT
        try:
            while link is not None and not link.closed and not stop.is_set() and not link.is_idle():
                if time.monotonic() >= deadline:
                    break
                time.sleep(0.02)
            position = None
            if link is not None and not link.closed and not stop.is_set():
                with self.lock:
                    seen = self._position_reports
                try:
                    link.send("M114")
                except LinkError:
                    pass
                else:
                    with self.lock:
                        while (self._position_reports == seen and not link.closed and not stop.is_set()
                               and time.monotonic() < deadline):
                            self.changed.wait(0.1)
                        if self._position_reports > seen:
                            position = dict(self.position)
            with self.lock:
                notes.update({
                    "position": position if position and all(position[a] is not None for a in "xyze") else None,
                    "modes": dict(self._modes),
                    "hotend": self.temps["hotend"]["target"],
                    "bed": self.temps["bed"]["target"],
                    "hotend_actual": self.temps["hotend"]["actual"],
                    "bed_actual": self.temps["bed"]["actual"],
                    "fan": self._fan_pwm,
                    "axes": dict(self._axis_ref),
                    "motion": self._motion_count,
                })
                if position is None:
                    log_error("the printer did not report where the head is after pausing")
        finally:
            notes["ready"].set()

    def wait_for_pause_notes(self, timeout=None):
        with self.lock:
            notes = self._pause if self.job["state"] == "paused" else None
        if notes is None:
            return None
        if not notes["ready"].wait(self.PAUSE_NOTE_TIMEOUT + 5 if timeout is None else timeout):
            raise ApiError(409, "the print is still pausing; try again in a moment")
        return notes

    def _restore_commands(self, notes):
        """Commands that put the printer back as the print left it; lock held.
        Raises ApiError when that cannot be done."""
        lost = [a for a in "XYZ" if notes["axes"][a] != self._axis_ref[a]
                and not (notes["axes"][a] == "homed" and self._axis_ref[a] == "homed")]
        if lost:
            raise ApiError(409, "the print cannot resume: the printer lost the position of %s while paused "
                           "(its motors were released or it was homed without having been homed before); "
                           "cancel the print" % ", ".join(lost))
        saved = notes["position"]
        moved = self._motion_count != notes["motion"]
        if saved is None and moved:
            raise ApiError(409, "the print cannot resume: the printer did not report where the head was when "
                           "the print paused, and the head has moved since; cancel the print")
        commands = []
        # Heat first: the head waits away from the part until it is hot again.
        waits = []
        for key, set_code, wait_code in (("bed", "M140", "M190"), ("hotend", "M104", "M109")):
            target = notes[key]
            if target is None:
                continue
            now = self.temps[key]["target"]
            actual_then = notes[key + "_actual"]
            actual_now = self.temps[key]["actual"]
            cooled = (target > 0 and actual_now is not None and actual_then is not None
                      and actual_now < min(target, actual_then) - 10)
            if now is not None and now < target or cooled:
                waits.append("%s S%s" % (wait_code, format_number(target)))
            elif now != target:
                commands.append("%s S%s" % (set_code, format_number(target)))
        commands += waits
        if self._fan_pwm != notes["fan"]:
            commands.append("M106 S%d" % notes["fan"] if notes["fan"] else "M107")
        modes = notes["modes"]
        if saved is not None and moved:
            xy = "G0 X%s Y%s F%d" % (format_number(saved["x"]), format_number(saved["y"]), self.TRAVEL_FEED)
            z = "G0 Z%s F%d" % (format_number(saved["z"]), self.TRAVEL_FEED)
            now_z = self.position.get("z")
            # Move up before travelling, and travel before moving down.
            moves = [z, xy] if now_z is not None and now_z < saved["z"] else [xy, z]
            commands += ["G90"] + moves + ["G92 E%s" % format_number(saved["e"])]
        elif saved is not None and self.position.get("e") is not None and self.position["e"] != saved["e"]:
            commands.append("G92 E%s" % format_number(saved["e"]))
        if commands or self._modes != modes:
            commands.append("G90" if modes["absolute"] else "G91")
            commands.append("M82" if modes["e_absolute"] else "M83")
            if modes["feed"]:
                commands.append("G1 F%s" % format_number(modes["feed"]))
        return commands

    # -- actions

    def job_action(self, action):
        if action == "resume":
            return self._resume()
        with self.lock:
            state = self.job["state"]
            if action == "pause":
                if state != "printing":
                    raise ApiError(409, "no print is running")
                self.job["state"] = "paused"
                self.job["paused_at"] = time.monotonic()
                notes = self._pause = {"ready": threading.Event()}
                threading.Thread(target=self._note_pause, args=(self._job_stop, notes),
                                 name="pause", daemon=True).start()
                self.touch()
                log("print paused")
            elif action == "cancel":
                if state not in ("printing", "paused"):
                    raise ApiError(409, "no print is running")
                self._end_job("cancelled", "cancelled by the user")
                link = self.link
                log("print cancelled: %s" % self.job["file"])
            else:
                raise ApiError(400, "unknown action: %s" % action)
        if action == "cancel":
            self.add_console("info", "print cancelled")
            if link is not None:
                # Ahead of whatever the user queued, which is dropped.
                _, dropped = link.make_safe()
                self._report_discarded("cancel", dropped)
        return self.status()

    RESUME_WAIT = 15.0

    def _resume(self):
        with self.lock:
            if self.job["state"] != "paused":
                raise ApiError(409, "the print is not paused")
        notes = self.wait_for_pause_notes()
        link = self.require_link()
        # What the user sent while paused must have run before it is undone.
        deadline = time.monotonic() + self.RESUME_WAIT
        while not link.is_idle() and not link.closed:
            if time.monotonic() >= deadline:
                raise ApiError(409, "the printer is still busy with the commands sent while paused; "
                               "try again when they are done")
            time.sleep(0.02)
        with self.lock:
            if self.job["state"] != "paused":
                raise ApiError(409, "the print is not paused")
            restore = self._restore_commands(notes) if notes is not None else []
            try:
                for command in restore:
                    link.send(command, urgent=False)
            except LinkError as exc:
                raise ApiError(409, str(exc))
            if restore:
                log("restoring the print's state: %s" % "; ".join(restore))
            self._pause = None
            self.job["paused_total"] = self.job.get("paused_total", 0.0) + (
                time.monotonic() - (self.job.get("paused_at") or time.monotonic()))
            self.job["paused_at"] = None
            self.job["state"] = "printing"
            self.touch()
            log("print resumed")
        return self.status()

    def on_printer_reset(self, message):
        """The board restarted: whatever it was doing is lost, so is the print.
        The safety commands go before anything still queued."""
        with self.lock:
            if self.job["state"] in ("printing", "paused"):
                self._end_job("error", "%s; the print was stopped and will not be replayed" % message)
                log_error("%s during the print of %s" % (message, self.job["file"]))
            self._reset_tracking()
            link = self.link
        self.add_console("info", message)
        if link is not None:
            _, dropped = link.make_safe()
            self._report_discarded("printer restarted", dropped)
