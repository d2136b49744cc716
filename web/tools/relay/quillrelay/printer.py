"""The printer as the page sees it: connection, state, console and shutdown.

The Printer is the one way to change the printer's state: the HTTP handlers
call its methods.  It holds its job control (jobs.JobControl) and the state
both of them see (state.Monitor, state.PrinterReadings), and makes the
simulated printer through the factory it is given."""

import functools
import os
import threading

from .common import DEFAULT_LINE_BUFFER, SAFETY_COMMANDS, ApiError, log, log_error
from .files import GcodeFolder
from .gcode import format_number, framed_length, parse_temperatures, parse_words
from .inhibitor import SleepInhibitor
from .jobs import JobControl
from .link import LinkError, SerialLink
from .portaccess import LOCK_DIR
from .ports import PortFinder
from .serialport import AUTO_ORDER
from .state import Monitor, PrinterReadings


class Printer:
    JOB_STATES = ("idle", "printing", "paused", "finished", "cancelled", "error")

    def __init__(self, files_dir, fake_port=None, make_simulator=None, only_fake=False,
                 inhibitor=None, answer_timeout=10.0, line_buffer=DEFAULT_LINE_BUFFER,
                 port_finder=None, port_settings=None, lock_dir=LOCK_DIR):
        """``make_simulator(name)``: a started simulated printer for the port
        ``fake_port`` (see simulator.simulator_factory), made on first connect."""
        if fake_port is not None and make_simulator is None:
            from .simulator import simulator_factory
            make_simulator = simulator_factory()
        self._files = GcodeFolder(files_dir)
        self._fake_port = fake_port
        self._make_simulator = make_simulator
        self._only_fake = only_fake
        self._inhibitor = inhibitor or SleepInhibitor(False)
        self._answer_timeout = answer_timeout
        self._line_buffer = line_buffer
        self._port_finder = port_finder or PortFinder()
        self._port_settings = port_settings  # None: no speeds are remembered
        self._lock_dir = lock_dir
        self._connect_cancel = threading.Event()
        self._connect_lock = threading.Lock()
        self._monitor = Monitor()
        self._lock = self._monitor.lock
        self._readings = PrinterReadings()
        self._simulator = None
        self._link = None
        self._connection = {"state": "disconnected", "port": None, "message": "", "firmware": ""}
        self._shutting_down = False
        self._jobs = JobControl(self._monitor, self._readings, self._files, self._inhibitor,
                               line_buffer, self.require_link)

    # -- what others may read

    @property
    def files(self):
        """The folder of stored G-code files."""
        return self._files

    @property
    def line_buffer(self):
        return self._line_buffer

    @property
    def shutting_down(self):
        return self._shutting_down

    # -- notifications

    def touch(self):
        """Something the page shows changed (the port list, the files)."""
        self._monitor.touch()

    def wait_for_change(self, seen_version, seen_console, timeout):
        """Wait up to ``timeout`` for a change after ``seen_version``; returns
        the version now and the console lines after ``seen_console``."""
        return self._monitor.wait_for_change(seen_version, seen_console, timeout)

    def console_after(self, after):
        """The console lines after number ``after``, and the last number given."""
        return self._monitor.console_after(after)

    def _add_console(self, direction, text):
        self._monitor.add_console(direction, text)

    # -- ports and connection

    # How long Auto gives one speed: the board's reset on open, its "start"
    # and the answer to the line-number reset.
    AUTO_TRY_TIME = 5.0
    FIXED_TRY_TIME = 10.0
    ERROR_STATUS = {"permission": 403, "busy": 409, "missing": 404}

    def ports(self):
        ports = []
        if self._fake_port is not None:
            ports.append({"name": self._fake_port, "device": None, "fake": True, "id": None,
                          "title": self._fake_port, "label": self._fake_port,
                          "description": "simulated printer"})
        if not self._only_fake:
            ports.extend(self._port_finder.list())
        for port in ports:
            port["speed"] = self._chosen_speed(port)
        return ports

    def _chosen_speed(self, port):
        if port["fake"] or self._port_settings is None:
            return "auto"
        return self._port_settings.speed(port["name"])

    def _speeds_to_try(self, port, choice):
        if choice != "auto":
            return [choice]
        found = None if port["fake"] or self._port_settings is None else self._port_settings.found(port["name"])
        # The speed this board answered at last time goes first.
        return ([found] if found else []) + [s for s in AUTO_ORDER if s != found]

    def _connection_entry(self, state, port, **extra):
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
            if speed is not None and not port["fake"] and self._port_settings is not None:
                self._port_settings.remember(port["name"], speed=speed)
            device = port["device"]
            if port["fake"]:
                if self._simulator is None:
                    self._simulator = self._make_simulator(port["name"])
                device = self._simulator.device
            auto = choice == "auto"
            speeds = self._speeds_to_try(port, choice)
            tried = []
            link = None
            for baud in speeds:
                if self._connect_cancel.is_set():
                    break
                with self._lock:
                    self._connection = self._connection_entry(
                        "connecting", port, speed=baud, auto=auto,
                        message="trying %d baud" % baud if auto else "")
                    self._monitor.touch()
                log("connecting to %s (%s) at %d baud" % (port["name"], device, baud))
                link = SerialLink(device, self._on_line, None,
                                  on_sent=self._on_sent, on_reset=self._on_printer_reset,
                                  answer_timeout=self._answer_timeout, exclusive=not port["fake"],
                                  baud=baud, lock_dir=self._lock_dir)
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
            if not port["fake"] and self._port_settings is not None:
                self._port_settings.remember(port["name"], found=link.baud)
            with self._lock:
                self._link = link
                self._readings.reset_tracking()
                self._connection = self._connection_entry("operational", port, speed=link.baud, auto=auto)
                self._monitor.touch()
            log("connected to %s at %d baud" % (port["name"], link.baud))
            try:
                for command in ("M115", "M105", "M114"):
                    link.send(command)
            except LinkError as exc:
                raise ApiError(502, "the printer went away while connecting: %s" % exc)
            return self.status()

    def _connect_failed(self, port, message, command, status, auto, speed=None):
        with self._lock:
            self._connection = self._connection_entry("error", port, message=message, command=command,
                                                      speed=speed, auto=auto)
            self._monitor.touch()
        log_error(message)
        raise ApiError(status, message)

    def disconnect(self, quiet=False):
        """Let go of the printer on the user's word: a print is cancelled and
        the printer made safe first."""
        self._connect_cancel.set()
        with self._lock:
            link, self._link = self._link, None
            self._jobs.end_running("cancelled", "the printer was disconnected")
            if link is not None or not quiet:
                self._connection = self._connection_entry("disconnected", None)
            self._monitor.touch()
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
        with self._lock:
            self._readings.forget(written)
            self._monitor.touch()

    def _on_link_fatal(self, link, message):
        """The link gave up.  A device that went away (a pulled cable, a board
        switched off) takes no more commands, so the job ends at once with
        the line it stopped at; reconnecting is left to the user."""
        if not link.device_lost:
            self._on_fatal(message)
            return
        gone = "the printer was disconnected (its USB cable was pulled or it lost power)"
        log_error("%s: %s" % (gone, message))
        with self._lock:
            self._link = None
            self._connection["state"] = "error"
            self._connection["message"] = gone + "; connect again when it is back"
            job = self._jobs.current()
            if job is not None:
                line = job.get("line")
                where = ("at line %d of %s" % (line, job["file"]) if line
                         else "before its first line")
                self._jobs.end_running("error", "%s; the print stopped %s" % (gone, where))
                log_error("print of %s stopped %s" % (job["file"], where))
            self._monitor.touch()
        self._add_console("info", gone)
        self._forget_printer([])  # nothing could be written to it

    def _on_fatal(self, message):
        """The link gave up (after making the printer safe where it could)."""
        log_error(message)
        with self._lock:
            link, self._link = self._link, None
            self._connection["state"] = "error"
            self._connection["message"] = message
            self._jobs.end_running("error", message)
            self._monitor.touch()
        self._add_console("info", message)
        if link is not None:
            self._forget_printer(link.safety_written)

    def _on_printer_reset(self, message):
        """The board restarted: whatever it was doing is lost, so is the print.
        The safety commands go before anything still queued."""
        with self._lock:
            job = self._jobs.current()
            if self._jobs.end_running("error", "%s; the print was stopped and will not be replayed" % message):
                log_error("%s during the print of %s" % (message, job["file"]))
            self._readings.reset_tracking()
            link = self._link
        self._add_console("info", message)
        if link is not None:
            _, dropped = link.make_safe()
            self._report_discarded("printer restarted", dropped)

    def _on_sent(self, text):
        """Follow what the printer was told, in the order it was written."""
        code, p = parse_words(text)
        with self._lock:
            number = getattr(text, "number", None)
            if number is not None:
                self._jobs.note_line_sent(number)
            self._readings.note_sent(code, p)
            self._monitor.touch()
        self._add_console("send", text)

    def _idle_poll(self):
        return ["M105"] if self._jobs.printing() else ["M105", "M114"]

    def _on_line(self, line):
        temps = parse_temperatures(line) if ("T:" in line or "B:" in line) else {}
        quiet = False
        with self._lock:
            self._readings.note_temperatures(temps)
            if temps:
                quiet = line.startswith("ok")
            if line.startswith("X:") and "Count" in line:
                self._readings.note_position_report(line)
            if line.startswith("FIRMWARE_NAME:"):
                self._connection["firmware"] = line[len("FIRMWARE_NAME:"):].split(" SOURCE_CODE_URL")[0].strip()
            if line.startswith("//action:"):
                action = line[len("//action:"):].strip().lower()
                threading.Thread(target=self._printer_action, args=(action,), daemon=True).start()
            self._monitor.touch()
        if not (quiet or line == "ok"):
            self._add_console("recv", line)

    def _printer_action(self, action):
        try:
            if action in ("pause", "resume", "cancel"):
                self.job_action(action)
        except ApiError:
            pass

    def require_link(self):
        link = self._link
        if link is None or link.closed:
            raise ApiError(409, "the printer is not connected")
        return link

    def command(self, *commands):
        """Queue commands for the printer, as the user's."""
        link = self.require_link()
        # While a print pauses, the user's commands wait until the relay has
        # noted how the print left the printer.
        self._jobs.wait_for_pause_notes()
        try:
            for c in commands:
                link.send(c)
        except LinkError as exc:
            raise ApiError(409, str(exc))

    # -- jobs

    def busy_file(self):
        """The file being printed (also paused), or None."""
        return self._jobs.busy_file()

    def start_job(self, name):
        self._jobs.start(name)
        return self.status()

    def job_action(self, action):
        if action == "resume":
            self._jobs.resume()
        elif action == "pause":
            with self._lock:
                self._jobs.pause(self._link)
        elif action == "cancel":
            with self._lock:
                self._jobs.cancel()
                link = self._link
            self._add_console("info", "print cancelled")
            if link is not None:
                # Ahead of whatever the user queued, which is dropped.
                _, dropped = link.make_safe()
                self._report_discarded("cancel", dropped)
        else:
            raise ApiError(400, "unknown action: %s" % action)
        return self.status()

    # -- the user's own control of the printer

    HEATER_CODES = {"hotend": "M104", "bed": "M140"}

    def require_manual_control(self):
        """Moving the head or the filament waits for a running print to pause."""
        if self._jobs.printing():
            raise ApiError(409, "not while a print is running; pause it first")

    def set_temperature(self, heater, target):
        self.command("%s S%s" % (self.HEATER_CODES[heater], format_number(target)), "M105")
        # The target shown is what the printer was told: wait, briefly, until it was.
        self._monitor.wait_for(lambda: self._readings.temps[heater]["target"] == float(target), 2.0)
        return self.status()

    def set_fan(self, percent):
        pwm = int(round(percent * 255 / 100))
        self.command("M106 S%d" % pwm if pwm else "M107")
        self._monitor.wait_for(lambda: self._readings.fan == int(round(pwm * 100 / 255)), 2.0)
        return self.status()

    def jog(self, moves, feed):
        """``moves``: (axis letter, distance in mm) pairs, relative to where the head is."""
        self.require_manual_control()
        words = " ".join("%s%s" % (axis.upper(), format_number(value)) for axis, value in moves)
        self.command("G91", "G0 %s F%s" % (words, format_number(feed)), "G90", "M114")
        self._set_motors(True)
        return self.status()

    def home(self, axes):
        """``axes``: the axis letters to home; all three home with a bare G28."""
        self.require_manual_control()
        letters = "".join(sorted(set(axes.upper())))
        self.command("G28" if letters == "XYZ" else "G28 " + " ".join(letters), "M114")
        self._set_motors(True)
        return self.status()

    def extrude(self, amount):
        self.require_manual_control()
        self.command("M83", "G1 E%s F300" % format_number(amount), "M82")
        return self.status()

    def motors_off(self):
        self.require_manual_control()
        self.command("M84")
        with self._lock:
            self._set_motors(False)
            self._monitor.touch()
        return self.status()

    def _set_motors(self, on):
        with self._lock:
            self._readings.set_motors(on)

    def send_console(self, text):
        """One line the user typed, checked by the caller for its form."""
        if framed_length(text) > self._line_buffer - 1:
            raise ApiError(400, "the command is too long for the printer's line buffer (%d characters)"
                           % (self._line_buffer - 1))
        self.command(text)

    # -- the stored files, which a print may be reading

    def store_upload(self, temp, name):
        """Give a finished upload its name in the folder; returns the name given."""
        with self._lock:
            stored = self._files.store_temp(temp, name)
        self._monitor.touch()
        return stored

    def delete_file(self, name):
        path = self._files.existing_file(name)
        with self._lock:
            if self._jobs.busy_file() == name:
                raise ApiError(409, "%s is being printed" % name)
            os.unlink(path)
        log("deleted %s" % name)
        self._monitor.touch()

    def rename_file(self, name, new):
        path = self._files.existing_file(name)
        target = self._files.file_path(new)
        with self._lock:
            if self._jobs.busy_file() == name:
                raise ApiError(409, "%s is being printed" % name)
            if new != name and os.path.exists(target):
                raise ApiError(409, "a file named %s already exists" % new)
            os.rename(path, target)
        log("renamed %s to %s" % (name, new))
        self._monitor.touch()

    # -- status

    def status(self):
        ports = self.ports()
        with self._lock:
            return {
                "job": self._jobs.snapshot(),
                "printer": self._readings.snapshot(),
                "connection": dict(self._connection, ports=[p["name"] for p in ports],
                                   port_list=[{k: p[k] for k in ("name", "device", "title", "label", "speed")}
                                              for p in ports]),
                "version": self._monitor.version,
            }

    # -- shutdown

    def emergency_stop(self):
        """M112 first, bookkeeping after: nothing may delay the write."""
        link = self.require_link()
        if not link.emergency_stop():
            raise ApiError(502, "the emergency stop could not be sent: %s" % link.write_error)
        log("emergency stop sent")
        link.drop_bulk()
        dropped = link.discard_user_commands()
        self._jobs.end_running("cancelled", "emergency stop")
        self._add_console("send", "M112")
        self._report_discarded("emergency stop", dropped)
        return self.status()

    def _report_discarded(self, why, dropped):
        if dropped:
            shown = ", ".join(dropped[:5]) + (", …" if len(dropped) > 5 else "")
            message = "%s: %d queued command%s discarded (%s)" % (
                why, len(dropped), "" if len(dropped) == 1 else "s were", shown)
            if len(dropped) == 1:
                message = "%s: 1 queued command was discarded (%s)" % (why, shown)
            log(message)
            self._add_console("info", message)

    def shutdown(self, reason):
        """Stop a print and make the printer safe; used on every stop signal."""
        self._shutting_down = True
        with self._lock:
            job = self._jobs.current()
            if job is not None:
                log("shutdown (%s): cancelling the print of %s at %d%%"
                    % (reason, job["file"], int(job["progress"] * 100)))
                self._jobs.end_running("cancelled", "the relay was stopped")
            link, self._link = self._link, None
        if link is not None and not link.closed:
            self._let_go(link, "shutdown (%s)" % reason, ack_wait=0.6)
        else:
            log("shutdown (%s): no printer connected, nothing to switch off" % reason)
        self._inhibitor.release()
        self._files.remove_temps()
        if self._simulator is not None:
            self._simulator.close()
