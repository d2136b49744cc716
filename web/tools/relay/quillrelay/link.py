"""The host side of the printer's line protocol over a serial device."""

import collections
import errno
import fcntl
import os
import re
import select
import struct
import termios
import threading
import time

from .common import SAFETY_COMMANDS, log
from .gcode import frame_line, parse_words
from .portaccess import LOCK_DIR, PortError, is_disconnect
from .serialport import open_serial


class LinkError(Exception):
    """``kind``: "permission", "busy", "missing", "not-serial" or "speed" when
    the port could not be had, "no-answer" or "garbled" when the printer did
    not answer, "link" otherwise."""

    def __init__(self, message, kind="link", command=None):
        super().__init__(message)
        self.kind = kind
        self.command = command


def _drain(fd, timeout):
    """Wait, for at most ``timeout`` seconds, until the port has sent its
    output (as far as its driver counts it); True when it has."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            left = struct.unpack("i", fcntl.ioctl(fd, termios.TIOCOUTQ, b"\0\0\0\0"))[0]
        except OSError:
            return True
        if left <= 0:
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)


# Commands during which firmware only reports temperatures, which then count
# as signs of progress.
HEATING_WAITS = ("M109", "M190", "M191", "M116", "M303")


class SerialLink:
    """The host side of the Marlin line protocol over a tty.

    One numbered, checksummed line is in flight at a time; the next one is sent
    when the printer answers "ok".  "Resend: N" makes the link send line N (and
    any after it) again, a bounded number of times.  Urgent commands (the
    user's) go before print lines, and unnumbered between resends, so that a
    resend never holds back a heater change.  Only "ok" (and busy or
    heating-wait reports) counts as progress; a printer that makes none is
    polled, then given the safety commands and given up.

    The owner gets every received line through ``on_line``, a board reset
    through ``on_reset`` and a fatal problem through ``on_fatal``, after which
    the link is closed.  Whatever ends the hold on the printer goes through
    ``let_go``, which first makes the printer safe (``make_safe``) unless the
    device itself is gone.  Protocol state is kept under ``cond``; the descriptor
    is written under ``wire``, each write with a deadline, never under
    ``cond``.  The owner's callbacks are called without either lock.
    """

    HISTORY = 512
    MAX_RESENDS = 8  # of one line, in a row
    RESEND_WINDOW = 16  # how far back a resend request may reach
    WRITE_TIMEOUT = 1.0
    DRAIN_TIMEOUT = 1.0  # for the last lines (safety commands) to leave on close

    # Bytes that no firmware sends in its text: a run of them during the
    # handshake means the port runs at another speed than the board.
    NOISE_LIMIT = 16

    def __init__(self, device, on_line, on_fatal, on_sent=None, baud=115200,
                 answer_timeout=10.0, retries=3, poll_interval=2.0, exclusive=True, on_reset=None,
                 lock_dir=LOCK_DIR):
        self.device = device
        self.on_line = on_line
        self.on_fatal = on_fatal
        self.on_sent = on_sent or (lambda text: None)
        self.on_reset = on_reset or (lambda message: None)
        self.on_idle_poll = None  # returns commands to send when the printer is idle
        self.baud = baud
        self.answer_timeout = answer_timeout
        self.retries = retries
        self.poll_interval = poll_interval
        self.exclusive = exclusive
        self.lock_dir = lock_dir
        self.noise = 0  # bytes no firmware sends, counted until the handshake
        self.clean = 0
        self.device_lost = False  # the device went away (cable, power)
        self.fd = None
        self.cond = threading.Condition()
        self.wire = threading.Lock()
        self.urgent = collections.deque()  # the user's commands
        self.polls = collections.deque()  # the relay's own reports (M105, M114)
        self.bulk = collections.deque()
        self.bulk_open = True
        self.history = collections.OrderedDict()
        self.line_no = 0
        self.inflight = None  # (kind or line number, since, command)
        self.resend_next = None
        self.resend_last = None
        self.resync = False
        self._asked = (None, 0)  # last line asked for again, and how often in a row
        self.last_progress = time.monotonic()
        self.timeouts = 0
        self.closed = False
        self.stopped = False  # the sender writes nothing more (shutdown)
        self.handshake_ok = threading.Event()
        self.resends = 0
        self.oks = 0
        self.write_error = "write failed"
        self._owed = 0  # "ok" answers owed for lines written ahead of the queues
        self._halt_check = None  # (deadline, line) while a halt report is being confirmed
        self._halt_probe_sent = False
        self.emergency_sent = False
        self.safety_written = []  # what let_go wrote
        self._last_poll = 0.0
        self._wake_r = self._wake_w = None
        self._reader_thread = None

    # -- opening and closing

    def open(self, handshake_timeout=10.0):
        try:
            fd = open_serial(self.device, self.baud, exclusive=self.exclusive, lock_dir=self.lock_dir)
        except PortError as exc:
            raise LinkError(exc.message, exc.kind, exc.command)
        self.fd = fd
        self._wake_r, self._wake_w = os.pipe()
        self.last_progress = time.monotonic()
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
                self.inflight = ("handshake", time.monotonic(), None)
            with self.wire:
                written = self._write(frame_line(0, "M110 N0"))
            if not written:
                break
            if self._await_handshake(min(1.5, max(0.05, deadline - time.monotonic()))):
                return
            if self._garbled():
                self.close()
                raise LinkError("the printer on %s answers in garbled characters at %d baud: "
                                "it runs at another speed" % (self.device, self.baud), "garbled")
        self.close()
        if self.device_lost:
            raise LinkError("the printer on %s was disconnected while connecting" % self.device, "missing")
        raise LinkError("no answer from the printer on %s at %d baud" % (self.device, self.baud), "no-answer")

    def _garbled(self):
        return self.noise >= self.NOISE_LIMIT and self.noise > self.clean

    def _await_handshake(self, timeout):
        """Wait for the answer to the line-number reset; give up early on
        garbled input, which no amount of waiting turns into an answer."""
        deadline = time.monotonic() + timeout
        while not self.closed:
            if self.handshake_ok.wait(min(0.1, max(0.0, deadline - time.monotonic()))):
                return True
            if self._garbled() or time.monotonic() >= deadline:
                return False
        return False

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
            port = self.fd
            self.fd = self._wake_r = self._wake_w = None
        if port is not None and self.exclusive:
            try:
                # A device that stays while its users come and go (a
                # pseudo-terminal) would keep refusing others otherwise.
                fcntl.ioctl(port, termios.TIOCNXCL)
            except OSError:
                pass
        if port is not None and not _drain(port, self.DRAIN_TIMEOUT):
            try:
                # Closing a tty waits for unsent output; a stalled link would
                # hold that close (and the relay's exit) for many seconds.
                termios.tcflush(port, termios.TCOFLUSH)
            except (termios.error, OSError):
                pass
        for fd in fds:
            try:
                os.close(fd)
            except OSError:
                pass

    def _fail(self, message, safety=True):
        """Give up the link (safely, while the printer may listen) and tell the owner."""
        if self.let_go(message, safety=safety) is not None:
            # A line the sender is writing is counted as sent before the owner
            # hears (the safety writes already waited for the wire).
            if not safety and self.wire.acquire(timeout=self.WRITE_TIMEOUT + 1.0):
                self.wire.release()
            self.on_fatal(message)

    # -- letting go of the printer

    SAFE_SEQUENCE = ["M108"] + [c for c, _ in SAFETY_COMMANDS]

    def make_safe(self, budget=1.5):
        """Write the safety commands now, ahead of every queue: M108 ends a
        heating wait, then hotend and bed 0, fan off, motors off.

        Whatever was queued (print lines, the user's commands) is discarded
        and never sent; the line in flight, if any, is answered first by the
        printer.  The lines are unnumbered, so the printer takes them whatever
        line number it expects.  Bounded by ``budget`` seconds whatever the
        port does.  Returns (commands written, user commands discarded)."""
        deadline = time.monotonic() + budget
        with self.cond:
            discarded = list(self.urgent)
            self.urgent.clear()
            self.polls.clear()
            self.bulk.clear()
            if self.resend_next is not None:
                # The printer still waits for an old line number: start a new count.
                self.resend_next = None
                self.resync = True
            self.cond.notify_all()
        if not self.wire.acquire(timeout=budget):
            return [], discarded
        written = []
        try:
            for command in self.SAFE_SEQUENCE:
                with self.cond:
                    # Counted before the write: the answer may come at once.
                    self._owed += 1
                    if self.inflight is None:
                        self.inflight = ("direct", time.monotonic(), None)
                if time.monotonic() >= deadline or not self._write(command, deadline):
                    with self.cond:
                        self._owed = max(0, self._owed - 1)
                        if self._owed == 0 and self.inflight is not None and self.inflight[0] == "direct":
                            self.inflight = None
                    break
                written.append(command)
        finally:
            self.wire.release()
        for command in written:
            self.on_sent(command)
        return written, discarded

    def let_go(self, reason, safety=True, ack_wait=0.0):
        """End the hold on the printer: the one way the relay lets go of it.

        Unless ``safety`` is False (the device itself is gone), the safety
        commands are written first, with a deadline, and their answers awaited
        for up to ``ack_wait`` seconds (never on the reader thread, which
        receives them).  Then the link is closed.  Returns (commands written,
        how many the printer acknowledged), or None when the link had already
        been let go."""
        with self.cond:
            if self.closed or self.stopped:
                return None
            self.stopped = True  # the sender writes nothing more
            self.cond.notify_all()
        written = []
        acked = 0
        if safety:
            before = self.oks
            with self.cond:
                ahead = self._owed + (1 if self.inflight is not None and self.inflight[0] != "direct" else 0)
            written, _ = self.make_safe()
            if ack_wait > 0 and written and threading.current_thread() is not self._reader_thread:
                deadline = time.monotonic() + ack_wait
                with self.cond:
                    while (self.oks - before < ahead + len(written) and not self.closed
                           and time.monotonic() < deadline):
                        self.cond.wait(min(0.05, max(0.0, deadline - time.monotonic())))
            acked = max(0, min(len(written), self.oks - before - ahead))
        self.safety_written = written
        self.close()
        return written, acked

    # -- queueing

    def send(self, command, urgent=True):
        with self.cond:
            if self.closed:
                raise LinkError("the printer is not connected")
            if not urgent and not self.bulk_open:
                raise LinkError("the printer restarted")
            (self.urgent if urgent else self.bulk).append(command)
            self.cond.notify_all()

    def wait_for_room(self, limit, timeout):
        with self.cond:
            if len(self.bulk) >= limit and not self.closed:
                self.cond.wait(timeout)
            return len(self.bulk) < limit

    def is_idle(self):
        with self.cond:
            return (not self.urgent and not self.polls and not self.bulk and self.inflight is None
                    and self.resend_next is None and not self.resync and self._halt_check is None)

    def discard_user_commands(self):
        """Forget the user's queued commands; returns them."""
        with self.cond:
            dropped = list(self.urgent)
            self.urgent.clear()
            return dropped

    def drop_bulk(self):
        """Forget queued print lines, and any resend still owed for them."""
        with self.cond:
            self.bulk.clear()
            if self.resend_next is not None:
                # The printer still waits for an old line number: start a new count.
                self.resend_next = None
                self.resync = True
            self.cond.notify_all()

    def open_bulk(self):
        with self.cond:
            self.bulk_open = True

    def emergency_stop(self):
        """Write M112 at once, ahead of every queue.

        The wire is only held for the length of one line write; should that
        write be stuck, M112 goes out anyway on a line of its own."""
        self.emergency_sent = True
        if self.wire.acquire(timeout=0.05):
            try:
                return self._write("M112", time.monotonic() + self.WRITE_TIMEOUT)
            finally:
                self.wire.release()
        return self._write("\nM112", time.monotonic() + self.WRITE_TIMEOUT)

    def write_now(self, commands, budget=1.5):
        """Write commands at once, unnumbered, ahead of flow control; the
        sender writes nothing more afterwards.  Returns the commands written."""
        with self.cond:
            self.stopped = True
            self.urgent.clear()
            self.polls.clear()
            self.bulk.clear()
            self.cond.notify_all()
        deadline = time.monotonic() + budget
        if not self.wire.acquire(timeout=budget):
            return []
        written = []
        try:
            for command in commands:
                if not self._write(command, deadline):
                    break
                written.append(command)
        finally:
            self.wire.release()
        return written

    def write_raw(self, text):
        with self.wire:
            return self._write(text)

    def _remember(self, number, command):
        self.history[number] = command
        while len(self.history) > self.HISTORY:
            self.history.popitem(last=False)

    def _write(self, text, deadline=None):
        """Write one line before the deadline; called with ``wire`` held.
        False when the port failed or took too long."""
        fd = self.fd
        if fd is None or self.closed:
            return False
        if deadline is None:
            deadline = time.monotonic() + self.WRITE_TIMEOUT
        data = (text + "\n").encode("ascii", "replace")
        try:
            while data:
                try:
                    n = os.write(fd, data)
                    data = data[n:]
                except BlockingIOError:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        self.write_error = "the printer does not take data"
                        return False
                    select.select([], [fd], [], min(left, 0.1))
        except (OSError, ValueError) as exc:
            self.write_error = getattr(exc, "strerror", None) or str(exc)
            if is_disconnect(exc):
                self.device_lost = True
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
                self.device_lost = is_disconnect(exc)
                self._fail("lost the link to the printer (%s)"
                           % (getattr(exc, "strerror", None) or exc), safety=False)
                return
            if not chunk:
                # A tty whose USB device went away is hung up: it reads as
                # end of file.
                self.device_lost = True
                self._fail("lost the link to the printer (device closed)", safety=False)
                return
            if not self.handshake_ok.is_set():
                # NUL bytes (what a line held in its break state reads as, at
                # power-up or reset) count as neither.
                clean = sum(1 for b in chunk if 0x20 <= b < 0x7F or b in (9, 10, 13))
                self.clean += clean
                self.noise += len(chunk) - clean - chunk.count(0)
            buf += chunk
            while b"\n" in buf:
                raw, buf = buf.split(b"\n", 1)
                line = raw.decode("utf-8", "replace").strip("\r\x00 ")
                if line:
                    self._received(line)
            if len(buf) > 8192:
                buf = b""

    # Words of a firmware report that, as a real report, means the firmware
    # has halted.  The same words can be echoed on request (M118), so a report
    # only counts once the printer has also stopped answering.
    HALT_WORDS = ("halted", "kill()", "stopped", "mintemp", "maxtemp", "runaway", "heating failed")
    HALT_CONFIRM = 3.0  # seconds of silence that confirm a halt (Marlin's keep-alive is 2 s)

    def _received(self, line):
        lower = line.lower()
        give_up = reset = None
        with self.cond:
            alive = False
            if lower.startswith("ok"):
                self._progress()
                self.oks += 1
                alive = True
                if self.inflight is not None and self.inflight[0] == "handshake":
                    self.handshake_ok.set()
                if self.inflight is not None and self.inflight[0] != "direct":
                    # The line in flight is answered first; then those written ahead.
                    self.inflight = ("direct", time.monotonic(), None) if self._owed else None
                elif self._owed:
                    self._owed -= 1
                    if not self._owed:
                        self.inflight = None
                else:
                    self.inflight = None
                self.cond.notify_all()
            elif lower.startswith("resend:") or lower.startswith("rs "):
                alive = True
                m = re.search(r"(\d+)", line)
                if m:
                    give_up = self._resend_requested(int(m.group(1)))
            elif lower == "start" and self.handshake_ok.is_set() and not self.stopped:
                reset = "the printer restarted (its firmware reset)"
                self._forget_session()
            elif "busy:" in lower or (self._heating_wait() and "t:" in lower):
                alive = True
                self._progress()
            if alive and self._halt_check is not None:
                log("the printer still answers: \"%s\" was not a halt" % self._halt_check[1])
                self._halt_check = None
                self.cond.notify_all()
            if (lower.startswith("error:") or lower.startswith("!!")) and any(w in lower for w in self.HALT_WORDS):
                if self.emergency_sent:
                    # The relay halted it itself.
                    give_up = give_up or "the printer reported: %s" % line
                elif not self._echo_of_inflight(line) and self._halt_check is None:
                    self._halt_check = (time.monotonic() + min(self.HALT_CONFIRM, self.answer_timeout), line)
                    self._halt_probe_sent = False
                    self.cond.notify_all()
        self.on_line(line)
        if reset is not None:
            self.on_reset(reset)
        if give_up is not None:
            self._fail(give_up)

    def _echo_of_inflight(self, line):
        """Whether the line is the printer echoing the M118 it was sent; cond held."""
        inflight = self.inflight
        command = inflight[2] if inflight is not None else None
        if not command or parse_words(command)[0] != "M118":
            return False
        text = re.sub(r"^\s*[Mm]0*118((\s+[AaEePp]\d)*)\s*", "", command).strip().lower()
        return bool(text) and line.strip().lower().endswith(text)

    def _progress(self):
        self.last_progress = time.monotonic()
        self.timeouts = 0

    def _heating_wait(self):
        inflight = self.inflight
        return (inflight is not None and inflight[2] is not None
                and parse_words(inflight[2])[0] in HEATING_WAITS)

    def _resend_requested(self, number):
        """Called with ``cond`` held; returns a reason to give up, or None."""
        self.resends += 1
        asked, times = self._asked
        times = times + 1 if asked == number else 1
        self._asked = (number, times)
        if times > self.MAX_RESENDS:
            return ("the printer asked for line %d %d times in a row; it cannot take that line"
                    % (number, times))
        if number in self.history and number >= self.line_no - self.RESEND_WINDOW:
            self.resend_next = number
            self.resend_last = self.line_no
            self.cond.notify_all()
            return None
        if number == self.line_no + 1 or (self.resync and number == self.line_no):
            return None
        return "the printer asked for line %d, which is no longer known" % number

    def _forget_session(self):
        """After a board reset: nothing sent before it may be sent again."""
        self.line_no = 0
        self.history.clear()
        self.bulk.clear()
        self.bulk_open = False
        self.resend_next = None
        self.resync = False
        self.inflight = None
        self._owed = 0
        self._halt_check = None
        self._asked = (None, 0)
        self._progress()
        self.cond.notify_all()

    def _next_action(self):
        """Decide what the sender does next; called with ``cond`` held.

        Returns None to wait, ("poll",) to ask the owner for idle commands,
        ("fatal", reason) when the printer stopped answering, or
        ("write", text, note) to write."""
        now = time.monotonic()
        if self.stopped:
            return None
        if self._halt_check is not None:
            deadline, line = self._halt_check
            if now >= deadline:
                self._halt_check = None
                return ("fatal", "the printer reported: %s" % line)
            if self.inflight is None and not self._halt_probe_sent:
                # Ask for an answer: a halted printer gives none.
                self._halt_probe_sent = True
                self.inflight = ("poll", now, "M105")
                return ("write", "M105", None)
            return None
        if self.inflight is not None:
            if self.inflight[0] == "handshake":
                return None
            idle_for = now - max(self.last_progress, self.inflight[1])
            if idle_for < self.answer_timeout:
                return None
            self.timeouts += 1
            if self.timeouts > self.retries:
                return ("fatal", "the printer stopped answering (no reply for %.0f s)"
                        % (self.answer_timeout * (self.retries + 1)))
            # The answer may have been lost on the wire: ask for temperatures,
            # whose "ok" frees the line.
            self._owed = 0
            self.inflight = ("poll", now, "M105")
            return ("write", "M105", "M105 (no answer for %.0f s)" % idle_for)
        if self.resync:
            self.resync = False
            self.inflight = ("resync", now, None)
            return ("write", frame_line(self.line_no, "M110 N%d" % self.line_no), None)
        if self.resend_next is not None and (
                self.resend_next > self.resend_last or self.resend_next not in self.history):
            self.resend_next = None
        if self.resend_next is not None:
            if self.urgent:
                # Between resends the printer still takes unnumbered lines.
                command = self.urgent.popleft()
                self.inflight = ("unnumbered", now, command)
                return ("write", command, command)
            number = self.resend_next
            self.resend_next = number + 1
            self.inflight = (number, now, self.history[number])
            return ("write", frame_line(number, self.history[number]),
                    "%s (resend of line %d)" % (self.history[number], number))
        if self.urgent:
            command = self.urgent.popleft()
        elif self.polls:
            command = self.polls.popleft()
        elif self.on_idle_poll is not None and now - self._last_poll >= self.poll_interval:
            self._last_poll = now
            return ("poll",)
        elif self.bulk:
            command = self.bulk.popleft()
            self.cond.notify_all()
        else:
            return None
        self.line_no += 1
        self._remember(self.line_no, command)
        self.inflight = (self.line_no, now, command)
        return ("write", frame_line(self.line_no, command), command)

    def _sender(self):
        while True:
            with self.cond:
                action = None
                while not self.closed:
                    action = self._next_action()
                    if action is not None:
                        break
                    self.cond.wait(0.1)
                if self.closed:
                    return
            if action[0] == "fatal":
                self._fail(action[1])
                return
            if action[0] == "poll":
                extra = self.on_idle_poll() or []
                with self.cond:
                    self.polls.extend(extra)
                continue
            with self.wire:
                if self.stopped:
                    continue
                written = self._write(action[1])
                # Followed while the wire is held: a failure that the reader
                # sees meanwhile (a pulled cable) then knows this line went out.
                if written and action[2] is not None:
                    self.on_sent(action[2])
            if not written:
                # A port that stalls may still take the safety lines; one
                # whose device is gone cannot.
                self._fail("lost the link to the printer (%s)" % self.write_error,
                           safety=self.write_error == "the printer does not take data")
                return
