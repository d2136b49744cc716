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


def new_job(state, name=None, size=0):
    return {"state": state, "file": name, "size": size, "progress": 0.0, "bytes": 0,
            "lines": 0, "line": None, "started": None, "elapsed": 0.0, "remaining": None,
            "message": ""}


class JobControl:
    """The print job, held by the Printer: streaming a stored file, pause,
    resume and cancel.

    It owns the job's state (what the page sees as the job, the pause notes,
    the streaming thread) and changes it only under the monitor's lock.  Of
    the printer it knows only what the Printer hands it: the monitor, the
    printer's readings (read, never changed, here), the file folder, the
    sleep inhibitor, the printer's line buffer and a way to reach the link.

    Pausing notes how the print left the printer once the lines already
    queued have run: positioning and extrusion modes, feed rate, heater
    targets, fan, where the head is and which axes are homed.  Meanwhile the
    user's commands wait.  While paused the user may change anything (jog,
    home, extrude, temperatures, fan, the console); resuming puts it all back
    before the file goes on, or refuses when it cannot (the position was lost
    to released motors, or was never learnt and the head moved)."""

    TRAVEL_FEED = 3000

    def __init__(self, monitor, readings, files, inhibitor, line_buffer, require_link):
        self._monitor = monitor
        self._lock = monitor.lock
        self._readings = readings
        self._files = files
        self._inhibitor = inhibitor
        self._line_buffer = line_buffer
        self._require_link = require_link
        self._job = new_job("idle")
        self._stop = threading.Event()
        self._thread = None
        self._pause = None  # what the printer was like when the print paused

    # -- what the job is

    def busy_file(self):
        with self._lock:
            if self._job["state"] in ("printing", "paused"):
                return self._job["file"]
        return None

    def printing(self):
        """Printing and not paused."""
        with self._lock:
            return self._job["state"] == "printing"

    def current(self):
        """A copy of the job while a print runs (also paused), else None."""
        with self._lock:
            return dict(self._job) if self._job["state"] in ("printing", "paused") else None

    def snapshot(self):
        """The job as the page sees it."""
        with self._lock:
            job = dict(self._job)
            if job["state"] in ("printing", "paused") and job["started"] is not None:
                job["elapsed"] = round(self._elapsed(), 1)
                if job["progress"] > 0.01:
                    job["remaining"] = round(job["elapsed"] / job["progress"] * (1 - job["progress"]))
        job.pop("started", None)
        job.pop("paused_at", None)
        job.pop("paused_total", None)
        job["progress"] = round(job["progress"], 4)
        return job

    def _elapsed(self):
        job = self._job
        now = time.monotonic()
        paused = job.get("paused_total", 0.0)
        if job["state"] == "paused" and job.get("paused_at"):
            paused += now - job["paused_at"]
        return max(0.0, now - job["started"] - paused)

    def note_line_sent(self, number):
        """The print line with this number in its file went to the printer."""
        with self._lock:
            if self._job["state"] in ("printing", "paused"):
                self._job["line"] = number

    # -- jobs

    def start(self, name):
        if self.busy_file() is not None:
            raise ApiError(409, "a print is already running")
        path = self._files.existing_file(name)
        link = self._require_link()
        try:
            handle = open(path, "rb")
        except OSError as exc:
            raise ApiError(409, "cannot open %s: %s" % (name, exc.strerror))
        try:
            overlong = find_overlong_line(handle, self._line_buffer)
            size = handle.tell()
            handle.seek(0)
        except OSError as exc:
            handle.close()
            raise ApiError(409, "cannot read %s: %s" % (name, exc.strerror))
        if overlong is not None:
            handle.close()
            raise ApiError(422, "%s cannot be printed: line %d is %d characters long as sent, "
                           "the printer takes at most %d" % (name, overlong[0], overlong[1], self._line_buffer - 1))
        with self._lock:
            if self._job["state"] in ("printing", "paused"):
                handle.close()
                raise ApiError(409, "a print is already running")
            self._job = new_job("printing", name, size)
            self._job["started"] = time.monotonic()
            self._job["paused_total"] = 0.0
            self._stop = threading.Event()
            self._pause = None
            stop = self._stop
            link.open_bulk()
            self._monitor.touch()
        log("print started: %s (%d bytes)" % (name, size))
        self._monitor.add_console("info", "print started: %s" % name)
        self._inhibitor.acquire()
        t = threading.Thread(target=self._stream, args=(handle, link, stop), name="print", daemon=True)
        self._thread = t
        t.start()

    def _stream(self, handle, link, stop):
        job = self._job  # this print's own record: a later print gets a new one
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
                        with self._lock:
                            job["bytes"] = offset
                            if job["size"]:
                                job["progress"] = min(0.999, offset / job["size"])
                        if not line or re.match(r"[Mm]\s*0*110(?!\d)", line):
                            continue
                        pending = FileLine(line, number)
                    if not link.wait_for_room(3, 0.2):
                        if link.closed:
                            return
                        continue
                    # Checked and queued under the lock, so a line read just
                    # before a pause, cancel or shutdown is never sent after it.
                    with self._lock:
                        if stop.is_set() or job["state"] not in ("printing", "paused"):
                            return
                        if job["state"] == "paused":
                            sent = False
                        else:
                            try:
                                link.send(pending, urgent=False)
                            except LinkError:
                                return
                            job["lines"] += 1
                            self._monitor.touch()
                            sent = True
                    if sent:
                        pending = None
                    else:
                        stop.wait(0.1)
                # The whole file is queued; the print ends when the printer has
                # acknowledged the last line.
                while not stop.is_set() and not link.closed and (
                        not link.is_idle() or job["state"] == "paused"):
                    time.sleep(0.05)
                with self._lock:
                    if not stop.is_set() and not link.closed and job["state"] == "printing":
                        job["progress"] = 1.0
                        self._end("finished", "")
                        log("print finished: %s" % job["file"])
                        self._monitor.add_console("info", "print finished: %s" % job["file"])
        except Exception as exc:  # a print must end in a clear state
            with self._lock:
                if job is self._job and job["state"] in ("printing", "paused"):
                    self._end("error", "print failed: %s" % exc)
            log_error("print failed: %r" % exc)

    def end_running(self, state, message):
        """End a running (or paused) print in ``state``; True if there was one."""
        with self._lock:
            if self._job["state"] not in ("printing", "paused"):
                return False
            self._end(state, message)
            return True

    def _end(self, state, message):
        """Lock held."""
        if self._job["state"] in ("printing", "paused") and self._job["started"] is not None:
            self._job["elapsed"] = round(self._elapsed(), 1)
        self._job["state"] = state
        self._job["message"] = message
        self._job["remaining"] = None
        self._stop.set()
        self._monitor.touch()
        threading.Thread(target=self._inhibitor.release, daemon=True).start()

    # -- pausing and resuming

    PAUSE_NOTE_TIMEOUT = 30.0

    def pause(self, link):
        """Pause the running print; ``link`` is the printer's link now."""
        with self._lock:
            if self._job["state"] != "printing":
                raise ApiError(409, "no print is running")
            self._job["state"] = "paused"
            self._job["paused_at"] = time.monotonic()
            notes = self._pause = {"ready": threading.Event()}
            threading.Thread(target=self._note_pause, args=(link, self._stop, notes),
                             name="pause", daemon=True).start()
            self._monitor.touch()
            log("print paused")

    def _note_pause(self, link, stop, notes):
        """Wait for the queued print lines to run, then note the printer's state."""
        readings = self._readings
        deadline = time.monotonic() + self.PAUSE_NOTE_TIMEOUT
        try:
            while link is not None and not link.closed and not stop.is_set() and not link.is_idle():
                if time.monotonic() >= deadline:
                    break
                time.sleep(0.02)
            position = None
            if link is not None and not link.closed and not stop.is_set():
                with self._lock:
                    seen = readings.position_reports
                try:
                    link.send("M114")
                except LinkError:
                    pass
                else:
                    with self._lock:
                        while (readings.position_reports == seen and not link.closed and not stop.is_set()
                               and time.monotonic() < deadline):
                            self._monitor.changed.wait(0.1)
                        if readings.position_reports > seen:
                            position = dict(readings.position)
            with self._lock:
                notes.update(readings.pause_notes(position))
                if position is None:
                    log_error("the printer did not report where the head is after pausing")
        finally:
            notes["ready"].set()

    def wait_for_pause_notes(self, timeout=None):
        with self._lock:
            notes = self._pause if self._job["state"] == "paused" else None
        if notes is None:
            return None
        if not notes["ready"].wait(self.PAUSE_NOTE_TIMEOUT + 5 if timeout is None else timeout):
            raise ApiError(409, "the print is still pausing; try again in a moment")
        return notes

    def _restore_commands(self, notes):
        """Commands that put the printer back as the print left it; lock held.
        Raises ApiError when that cannot be done."""
        now = self._readings
        lost = [a for a in "XYZ" if notes["axes"][a] != now.axis_ref[a]
                and not (notes["axes"][a] == "homed" and now.axis_ref[a] == "homed")]
        if lost:
            raise ApiError(409, "the print cannot resume: the printer lost the position of %s while paused "
                           "(its motors were released or it was homed without having been homed before); "
                           "cancel the print" % ", ".join(lost))
        saved = notes["position"]
        moved = now.motion_count != notes["motion"]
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
            target_now = now.temps[key]["target"]
            actual_then = notes[key + "_actual"]
            actual_now = now.temps[key]["actual"]
            cooled = (target > 0 and actual_now is not None and actual_then is not None
                      and actual_now < min(target, actual_then) - 10)
            if target_now is not None and target_now < target or cooled:
                waits.append("%s S%s" % (wait_code, format_number(target)))
            elif target_now != target:
                commands.append("%s S%s" % (set_code, format_number(target)))
        commands += waits
        if now.fan_pwm != notes["fan"]:
            commands.append("M106 S%d" % notes["fan"] if notes["fan"] else "M107")
        modes = notes["modes"]
        if saved is not None and moved:
            xy = "G0 X%s Y%s F%d" % (format_number(saved["x"]), format_number(saved["y"]), self.TRAVEL_FEED)
            z = "G0 Z%s F%d" % (format_number(saved["z"]), self.TRAVEL_FEED)
            now_z = now.position.get("z")
            # Move up before travelling, and travel before moving down.
            moves = [z, xy] if now_z is not None and now_z < saved["z"] else [xy, z]
            commands += ["G90"] + moves + ["G92 E%s" % format_number(saved["e"])]
        elif saved is not None and now.position.get("e") is not None and now.position["e"] != saved["e"]:
            commands.append("G92 E%s" % format_number(saved["e"]))
        if commands or now.modes != modes:
            commands.append("G90" if modes["absolute"] else "G91")
            commands.append("M82" if modes["e_absolute"] else "M83")
            if modes["feed"]:
                commands.append("G1 F%s" % format_number(modes["feed"]))
        return commands

    RESUME_WAIT = 15.0

    def resume(self):
        with self._lock:
            if self._job["state"] != "paused":
                raise ApiError(409, "the print is not paused")
        notes = self.wait_for_pause_notes()
        link = self._require_link()
        # What the user sent while paused must have run before it is undone.
        deadline = time.monotonic() + self.RESUME_WAIT
        while not link.is_idle() and not link.closed:
            if time.monotonic() >= deadline:
                raise ApiError(409, "the printer is still busy with the commands sent while paused; "
                               "try again when they are done")
            time.sleep(0.02)
        with self._lock:
            if self._job["state"] != "paused":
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
            self._job["paused_total"] = self._job.get("paused_total", 0.0) + (
                time.monotonic() - (self._job.get("paused_at") or time.monotonic()))
            self._job["paused_at"] = None
            self._job["state"] = "printing"
            self._monitor.touch()
            log("print resumed")

    def cancel(self):
        """End the running print as cancelled by the user; the Printer then
        makes the printer safe."""
        with self._lock:
            if self._job["state"] not in ("printing", "paused"):
                raise ApiError(409, "no print is running")
            self._end("cancelled", "cancelled by the user")
            log("print cancelled: %s" % self._job["file"])
