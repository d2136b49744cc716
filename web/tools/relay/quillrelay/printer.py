"""The printer as the page sees it: connection, state, console and shutdown."""

import collections
import functools
import json
import threading
import time

from .common import DEFAULT_LINE_BUFFER, SAFETY_COMMANDS, ApiError, log, log_error
from .files import GcodeFolder
from .gcode import _POS, parse_temperatures, parse_words
from .inhibitor import SleepInhibitor
from .jobs import JobControl
from .link import LinkError, SerialLink
from .portaccess import LOCK_DIR
from .ports import PortFinder
from .serialport import AUTO_ORDER
from .simulator import FirmwareSimulator


class Printer(JobControl):
    JOB_STATES = ("idle", "printing", "paused", "finished", "cancelled", "error")

    def __init__(self, files_dir, fake_port=None, only_fake=False, sim_speed=1.0,
                 sim_noise=0, sim_log=False, inhibitor=None, answer_timeout=10.0,
                 line_buffer=DEFAULT_LINE_BUFFER, sim_faults=None, port_finder=None,
                 port_settings=None, lock_dir=LOCK_DIR):
        self.files = GcodeFolder(files_dir)
        self.fake_port = fake_port
        self.only_fake = only_fake
        self.sim_speed = sim_speed
        self.sim_noise = sim_noise
        self.sim_log = sim_log
        self.inhibitor = inhibitor or SleepInhibitor(False)
        self.answer_timeout = answer_timeout
        self.line_buffer = line_buffer
        self.sim_faults = dict(sim_faults or {})
        self.port_finder = port_finder or PortFinder()
        self.port_settings = port_settings  # None: no speeds are remembered
        self.lock_dir = lock_dir
        self._connect_cancel = threading.Event()
        self._position_reports = 0
        self._reset_tracking()
        self._pause = None  # what the printer was like when the print paused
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
                "lines": 0, "line": None, "started": None, "elapsed": 0.0, "remaining": None,
                "message": ""}

    # -- notifications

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

    def add_console(self, direction, text):
        with self.lock:
            self.console_seq += 1
            self.console.append({"n": self.console_seq, "dir": direction, "text": text})
            self.changed.notify_all()

    # -- ports and connection

    # How long Auto gives one speed: the board's reset on open, its "start"
    # and the answer to the line-number reset.
    AUTO_TRY_TIME = 5.0
    FIXED_TRY_TIME = 10.0
    ERROR_STATUS = {"permission": 403, "busy": 409, "missing": 404}

    def ports(self):
        ports = []
        if self.fake_port is not None:
            ports.append({"name": self.fake_port, "device": None, "fake": True, "id": None,
                          "title": self.fake_port, "label": self.fake_port,
                          "description": "simulated printer"})
        if not self.only_fake:
            ports.extend(self.port_finder.list())
        for port in ports:
            port["speed"] = self._chosen_speed(port)
        return ports

    def _chosen_speed(self, port):
        if port["fake"] or self.port_settings is None:
            return "auto"
        return self.port_settings.speed(port["name"])

    def _speeds_to_try(self, port, choice):
        if choice != "auto":
            return [choice]
        found = None if port["fake"] or self.port_settings is None else self.port_settings.found(port["name"])
        # The speed this board answered at last time goes first.
        return ([found] if found else []) + [s for s in AUTO_ORDER if s != found]

    def _connection(self, state, port, **extra):
        entry = {"state": state, "port": port["name"] if port else None,
                 "device": port["device"] if port else None, "message": "", "firmware": "",
                 "speed": None, "auto": False, "command": None}
        entry.update(extra)
        return entry

    def connect(self, port_name=None, speed=None):
        """Connect to a port, known by its name or its device path, at
        ``speed`` ("auto" or a number; None: the speed chosen for it before)."""
        if self.busy_file() is not None:
            raise ApiError(409, "a print is running; cancel it before connecting again")
        with self._connect_lock:
            # The port is found before anything changes: a wrong name leaves
            # the connected printer alone.
            ports = self.ports()
            if port_name is None:
                if not ports:
                    raise ApiError(409, "no printer port found")
                port = ports[0]
            else:
                port = next((p for p in ports if p["name"] == port_name), None) or next(
                    (p for p in ports if p["device"] == port_name), None)
                if port is None:
                    raise ApiError(404, "unknown port: %s" % port_name)
            self.disconnect(quiet=True)
            self._connect_cancel.clear()
            choice = speed if speed is not None else port["speed"]
            if speed is not None and not port["fake"] and self.port_settings is not None:
                self.port_settings.remember(port["name"], speed=speed)
            device = port["device"]
            if port["fake"]:
                if self.simulator is None:
                    self.simulator = FirmwareSimulator(
                        port["name"], speed=self.sim_speed, noise_every=self.sim_noise,
                        echo_log=self.sim_log, **self.sim_faults).start()
                device = self.simulator.device
            auto = choice == "auto"
            speeds = self._speeds_to_try(port, choice)
            tried = []
            link = None
            for baud in speeds:
                if self._connect_cancel.is_set():
                    break
                with self.lock:
                    self.connection = self._connection(
                        "connecting", port, speed=baud, auto=auto,
                        message="trying %d baud" % baud if auto else "")
                    self.touch()
                log("connecting to %s (%s) at %d baud" % (port["name"], device, baud))
                link = SerialLink(device, self._on_line, None,
                                  on_sent=self._on_sent, on_reset=self.on_printer_reset,
                                  answer_timeout=self.answer_timeout, exclusive=not port["fake"],
                                  baud=baud, lock_dir=self.lock_dir)
                link.on_idle_poll = self._idle_poll
                link.on_fatal = functools.partial(self._on_link_fatal, link)
                try:
                    link.open(handshake_timeout=self.AUTO_TRY_TIME if auto else self.FIXED_TRY_TIME)
                    break
                except LinkError as exc:
                    tried.append(baud)
                    link = None
                    if auto and exc.kind in ("no-answer", "garbled"):
                        log("no answer at %d baud: %s" % (baud, exc))
                        continue
                    message = str(exc)
                    if exc.kind in ("no-answer", "garbled"):
                        message += "; choose the printer's speed, or Auto, and connect again"
                    self._connect_failed(port, message, exc.command,
                                         self.ERROR_STATUS.get(exc.kind, 502), auto, baud)
            if self._connect_cancel.is_set():
                if link is not None:
                    link.close()
                log("connecting to %s was cancelled" % port["name"])
                raise ApiError(409, "connecting was cancelled")
            if link is None:
                self._connect_failed(
                    port, "no answer from the printer on %s at any speed (tried %s baud); is it switched "
                    "on, and is this its port?" % (port["device"] or port["name"],
                                                   ", ".join(str(b) for b in tried)), None, 502, auto)
            if not port["fake"] and self.port_settings is not None:
                self.port_settings.remember(port["name"], found=link.baud)
            with self.lock:
                self.link = link
                self._reset_tracking()
                self.connection = self._connection("operational", port, speed=link.baud, auto=auto)
                self.touch()
            log("connected to %s at %d baud" % (port["name"], link.baud))
            try:
                for command in ("M115", "M105", "M114"):
                    link.send(command)
            except LinkError as exc:
                raise ApiError(502, "the printer went away while connecting: %s" % exc)
            return self.status()

    def _connect_failed(self, port, message, command, status, auto, speed=None):
        with self.lock:
            self.connection = self._connection("error", port, message=message, command=command,
                                               speed=speed, auto=auto)
            self.touch()
        log_error(message)
        raise ApiError(status, message)

    def disconnect(self, quiet=False):
        """Let go of the printer on the user's word: a print is cancelled and
        the printer made safe first."""
        self._connect_cancel.set()
        with self.lock:
            link, self.link = self.link, None
            if self.job["state"] in ("printing", "paused"):
                self._end_job("cancelled", "the printer was disconnected")
            if link is not None or not quiet:
                self.connection = self._connection("disconnected", None)
            self.touch()
        if link is not None:
            self._let_go(link, "disconnected", ack_wait=1.0)

    def _let_go(self, link, reason, safety=True, ack_wait=0.0):
        """Through the link's one way of letting go; logs what the printer got."""
        result = link.let_go(reason, safety=safety, ack_wait=ack_wait)
        if result is not None:
            written, acked = result
            what = dict(SAFETY_COMMANDS)
            sent = [c for c in written if c in what]
            log("%s: sent %s" % (reason, ", ".join("%s (%s)" % (c, what[c]) for c in sent)
                                 or ("nothing, the port failed" if safety else "nothing, the device is gone")))
            if ack_wait > 0:
                log("%s: printer acknowledged %d of %d" % (reason, max(0, acked - (len(written) - len(sent))), len(sent)))
            log("disconnected from %s" % link.device)
        self._forget_printer(result[0] if result else [])
        return result

    def _forget_printer(self, written):
        """The link is gone: readings are unknown; a heater target is what the
        printer was last told, or unknown when it could not be told 0."""
        with self.lock:
            for key, command in (("hotend", "M104 S0"), ("bed", "M140 S0")):
                self.temps[key]["actual"] = None
                if command not in written:
                    self.temps[key]["target"] = None
            self.position = {"x": None, "y": None, "z": None, "e": None}
            self.touch()

    def _on_link_fatal(self, link, message):
        """The link gave up.  A device that went away (a pulled cable, a board
        switched off) takes no more commands, so the job ends at once with
        the line it stopped at; reconnecting is left to the user."""
        if not link.device_lost:
            self._on_fatal(message)
            return
        gone = "the printer was disconnected (its USB cable was pulled or it lost power)"
        log_error("%s: %s" % (gone, message))
        with self.lock:
            self.link = None
            self.connection["state"] = "error"
            self.connection["message"] = gone + "; connect again when it is back"
            if self.job["state"] in ("printing", "paused"):
                line = self.job.get("line")
                where = ("at line %d of %s" % (line, self.job["file"]) if line
                         else "before its first line")
                self._end_job("error", "%s; the print stopped %s" % (gone, where))
                log_error("print of %s stopped %s" % (self.job["file"], where))
            self.touch()
        self.add_console("info", gone)
        self._forget_printer([])  # nothing could be written to it

    def _on_fatal(self, message):
        """The link gave up (after making the printer safe where it could)."""
        log_error(message)
        with self.lock:
            link, self.link = self.link, None
            self.connection["state"] = "error"
            self.connection["message"] = message
            if self.job["state"] in ("printing", "paused"):
                self._end_job("error", message)
            self.touch()
        self.add_console("info", message)
        if link is not None:
            self._forget_printer(link.safety_written)

    def _reset_tracking(self):
        """What a freshly started firmware assumes; lock held or not yet shared."""
        self._modes = {"absolute": True, "e_absolute": True, "feed": None}
        self._fan_pwm = 0
        self._axis_ref = {axis: "unhomed-0" for axis in "XYZ"}
        self._releases = 0
        self._motion_count = 0

    def _on_sent(self, text):
        """Follow what the printer was told, in the order it was written:
        modes, feed rate, heater targets, fan, motors and homing."""
        code, p = parse_words(text)
        with self.lock:
            number = getattr(text, "number", None)
            if number is not None and self.job["state"] in ("printing", "paused"):
                self.job["line"] = number
            modes = self._modes
            if code == "M106":
                s = p.get("S")
                self._fan_pwm = int(255 if s is None else max(0, min(255, s)))
                self.fan = int(round(self._fan_pwm * 100 / 255))
            elif code == "M107":
                self._fan_pwm = 0
                self.fan = 0
            elif code in ("M84", "M18"):
                if "S" not in p:  # M84 S sets the idle time-out only
                    axes = [a for a in "XYZ" if a in p] or list("XYZ")
                    self._releases += 1
                    for axis in axes:
                        self._axis_ref[axis] = "released-%d" % self._releases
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
                self._releases += 1
                for axis in "XYZ":
                    self._axis_ref[axis] = "released-%d" % self._releases
            if code in ("G0", "G1", "G2", "G3") and p.get("F"):
                modes["feed"] = p["F"]
            if code in ("G0", "G1", "G2", "G3", "G28", "G29", "G30"):
                self.motors = True
                self._motion_count += 1
            if code == "G28":
                for axis in [a for a in "XYZ" if a in p] or list("XYZ"):
                    self._axis_ref[axis] = "homed"
            self.touch()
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
                self._position_reports += 1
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
        # While a print pauses, the user's commands wait until the relay has
        # noted how the print left the printer.
        self.wait_for_pause_notes()
        try:
            for c in commands:
                link.send(c)
        except LinkError as exc:
            raise ApiError(409, str(exc))

    # -- status

    def status(self):
        ports = self.ports()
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
                "connection": dict(self.connection, ports=[p["name"] for p in ports],
                                   port_list=[{k: p[k] for k in ("name", "device", "title", "label", "speed")}
                                              for p in ports]),
                "version": self.version,
            }

    def _elapsed(self):
        job = self.job
        now = time.monotonic()
        paused = job.get("paused_total", 0.0)
        if job["state"] == "paused" and job.get("paused_at"):
            paused += now - job["paused_at"]
        return max(0.0, now - job["started"] - paused)


    # -- shutdown

    def emergency_stop(self):
        """M112 first, bookkeeping after: nothing may delay the write."""
        link = self.require_link()
        if not link.emergency_stop():
            raise ApiError(502, "the emergency stop could not be sent: %s" % link.write_error)
        log("emergency stop sent")
        link.drop_bulk()
        dropped = link.discard_user_commands()
        with self.lock:
            if self.job["state"] in ("printing", "paused"):
                self._end_job("cancelled", "emergency stop")
        self.add_console("send", "M112")
        self._report_discarded("emergency stop", dropped)

    def _report_discarded(self, why, dropped):
        if dropped:
            shown = ", ".join(dropped[:5]) + (", …" if len(dropped) > 5 else "")
            message = "%s: %d queued command%s discarded (%s)" % (
                why, len(dropped), "" if len(dropped) == 1 else "s were", shown)
            if len(dropped) == 1:
                message = "%s: 1 queued command was discarded (%s)" % (why, shown)
            log(message)
            self.add_console("info", message)

    def shutdown(self, reason):
        """Stop a print and make the printer safe; used on every stop signal."""
        self.shutting_down = True
        with self.lock:
            if self.job["state"] in ("printing", "paused"):
                log("shutdown (%s): cancelling the print of %s at %d%%"
                    % (reason, self.job["file"], int(self.job["progress"] * 100)))
                self._end_job("cancelled", "the relay was stopped")
            link, self.link = self.link, None
        if link is not None and not link.closed:
            self._let_go(link, "shutdown (%s)" % reason, ack_wait=0.6)
        else:
            log("shutdown (%s): no printer connected, nothing to switch off" % reason)
        self.inhibitor.release()
        self.files.remove_temps()
        if self.simulator is not None:
            self.simulator.close()
