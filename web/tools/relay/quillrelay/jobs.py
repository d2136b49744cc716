"""Print jobs: streaming a stored file to the printer, pause, resume and cancel."""

import re
import threading
import time

from .common import SAFETY_COMMANDS, ApiError, log, log_error
from .gcode import find_overlong_line, format_number, iter_file_lines, parse_words, strip_gcode_line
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

    While a print is paused the user may jog, home and extrude.  The first such
    action notes where the print left the head; resuming puts the head, the
    extruder position, the positioning and extrusion modes and the feed rate
    back as the file had them before the file goes on."""

    TRAVEL_FEED = 3000

    def busy_file(self):
        with self.lock:
            if self.job["state"] in ("printing", "paused"):
                return self.job["file"]
        return None

    # -- jobs

    def start_job(self, name):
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
            self._modes = {"absolute": True, "e_absolute": True, "feed": None}
            self._paused_at_position = None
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
                            self._follow_modes(pending)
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

    def _follow_modes(self, command):
        """Track the modes the file sets; called with the lock held."""
        code, p = parse_words(command)
        modes = self._modes
        if code == "G90":
            modes["absolute"] = modes["e_absolute"] = True
        elif code == "G91":
            modes["absolute"] = modes["e_absolute"] = False
        elif code == "M82":
            modes["e_absolute"] = True
        elif code == "M83":
            modes["e_absolute"] = False
        elif code in ("G0", "G1") and p.get("F"):
            modes["feed"] = p["F"]

    def _end_job(self, state, message):
        if self.job["state"] in ("printing", "paused") and self.job["started"] is not None:
            self.job["elapsed"] = round(self._elapsed(), 1)
        self.job["state"] = state
        self.job["message"] = message
        self.job["remaining"] = None
        self._job_stop.set()
        self.touch()
        threading.Thread(target=self.inhibitor.release, daemon=True).start()

    # -- manual actions while paused

    def before_manual_action(self, timeout=10.0):
        """Note where the print left the head, once per pause, before the
        user moves it.  Waits for the print lines already queued to finish."""
        with self.lock:
            if self.job["state"] != "paused" or self._paused_at_position is not None:
                return
            link = self.link
        if link is None:
            return
        deadline = time.monotonic() + timeout
        while not link.is_idle() and not link.closed and time.monotonic() < deadline:
            time.sleep(0.02)
        with self.lock:
            seen = self._position_reports
        try:
            link.send("M114")
        except LinkError as exc:
            raise ApiError(409, str(exc))
        while time.monotonic() < deadline and not link.closed:
            with self.lock:
                if self._position_reports > seen:
                    break
                self.changed.wait(0.1)
        with self.lock:
            if self._position_reports == seen:
                raise ApiError(504, "the printer did not report where the head is; try again")
            if self.job["state"] == "paused" and self._paused_at_position is None:
                self._paused_at_position = dict(self.position)

    def _restore_commands(self):
        """Commands that undo the user's changes made while paused; lock held."""
        saved = self._paused_at_position
        if saved is None or any(saved[a] is None for a in "xyze"):
            return []
        modes = self._modes
        xy = "G0 X%s Y%s F%d" % (format_number(saved["x"]), format_number(saved["y"]), self.TRAVEL_FEED)
        z = "G0 Z%s F%d" % (format_number(saved["z"]), self.TRAVEL_FEED)
        now_z = self.position.get("z")
        # Move up before travelling, and travel before moving down.
        moves = [z, xy] if now_z is not None and now_z < saved["z"] else [xy, z]
        commands = ["G90"] + moves + ["G92 E%s" % format_number(saved["e"])]
        commands.append("G90" if modes["absolute"] else "G91")
        commands.append("M82" if modes["e_absolute"] else "M83")
        if modes["feed"]:
            commands.append("G1 F%s" % format_number(modes["feed"]))
        return commands

    # -- actions

    def job_action(self, action):
        with self.lock:
            state = self.job["state"]
            if action == "pause":
                if state != "printing":
                    raise ApiError(409, "no print is running")
                self.job["state"] = "paused"
                self.job["paused_at"] = time.monotonic()
                self._paused_at_position = None
                self.touch()
                log("print paused")
            elif action == "resume":
                if state != "paused":
                    raise ApiError(409, "the print is not paused")
                link = self.link
                restore = self._restore_commands()
                if restore and link is not None:
                    try:
                        for command in restore:
                            link.send(command, urgent=False)
                    except LinkError as exc:
                        raise ApiError(409, str(exc))
                    log("restoring the print's position and modes: %s" % "; ".join(restore))
                self._paused_at_position = None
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

    def on_printer_reset(self, message):
        """The board restarted: whatever it was doing is lost, so is the print."""
        with self.lock:
            if self.job["state"] in ("printing", "paused"):
                self._end_job("error", "%s; the print was stopped and will not be replayed" % message)
                log_error("%s during the print of %s" % (message, self.job["file"]))
            link = self.link
        self.add_console("info", message)
        if link is not None:
            for command, _ in SAFETY_COMMANDS:
                try:
                    link.send(command)
                except LinkError:
                    break
