"""Property tests of the relay's outside inputs (hypothesis): HTTP requests as
bytes on a socket of the running relay program, client-supplied file names,
and the printer line protocol under any mix of answers a printer may give."""

import json
import os
import re
import select
import socket
import tempfile
import threading
import time
import tty
import unittest
from pathlib import Path

# Hypothesis keeps a cache of its own; it goes to a temporary folder, never into the checkout.
_storage = tempfile.TemporaryDirectory(prefix="quill-hypothesis-")
os.environ["HYPOTHESIS_STORAGE_DIRECTORY"] = _storage.name

from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

from relay_harness import RelayProcess, load_relay_module, wait_until

relay = load_relay_module()
from quillrelay.common import ApiError, SAFETY_COMMANDS  # noqa: E402  (after the path is set)

# Bounded runs, the same examples each time, so that the test command stays quick and
# repeatable; QUILLMAR_PROPERTY_SCALE=20 (for instance) searches twenty times as long with
# fresh random examples (see tests/fuzz/README.md).
SCALE = float(os.environ.get("QUILLMAR_PROPERTY_SCALE", "1"))


def bounded(examples):
    return settings(max_examples=max(1, int(examples * SCALE)), deadline=None, derandomize=SCALE == 1,
                    database=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                                          HealthCheck.filter_too_much])


# -- HTTP

HOSTS = ["127.0.0.1:%(port)d", "localhost:%(port)d", "LOCALHOST:%(port)d", "127.0.0.1", "evil.example",
         "127.0.0.1:%(port)d.evil.example", ""]
PATHS = ["/", "/index.html", "/src/app.js", "/src/../../etc/passwd", "/src/%2e%2e/%2e%2e/quill_relay.py",
         "/api/info", "/api/status", "/api/connection", "/api/files", "/api/files?name=a.gcode",
         "/api/files?name=..%2Fx.gcode", "/api/files/a.gcode", "/api/files/%ff.gcode",
         "/api/files/a.gcode/rename", "/api/job", "/api/printer/temperature", "/api/printer/jog",
         "/api/printer/home", "/api/printer/extrude", "/api/printer/fan", "/api/printer/motors-off",
         "/api/printer/emergency-stop", "/api/console", "/api/nope", "*", "http://127.0.0.1/api/info",
         "/api/files/%00.gcode", "/api/files/a.gcode?x=%zz"]
METHODS = ["GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT", "TRACE", "get", "POST /x"]
BODIES = [b"", b"{}", b'{"action":"start","file":"a.gcode"}', b'{"action":"cancel"}',
          b'{"port":"Simulated"}', b'{"target":200,"heater":"hotend"}', b'{"command":"M104 S250"}',
          b'{"name":"b.gcode"}', b"G28\nG1 X1\n", b'{"a":' * 50, b"\xff\xfe", b'{"x":NaN}']


# Requests that change something when they are let through.
CHANGES = [
    ("POST", "/api/printer/fan", '{"speed": %(n)d}'),
    ("POST", "/api/printer/temperature", '{"heater": "hotend", "target": %(n)d}'),
    ("POST", "/api/printer/temperature", '{"heater": "bed", "target": %(n)d}'),
    ("POST", "/api/console", '{"command": "M106 S%(n)d"}'),
    ("DELETE", "/api/files/a.gcode", ""),
    ("POST", "/api/files/a.gcode/rename", '{"name": "n%(n)d.gcode"}'),
    ("POST", "/api/files?name=n%(n)d.gcode", "G28\n"),
    ("POST", "/api/job", '{"action": "start", "file": "a.gcode"}'),
    ("POST", "/api/connection", '{"action": "disconnect"}'),
    ("POST", "/api/printer/motors-off", "{}"),
]


@st.composite
def http_requests(draw, port):
    """A request as bytes: mostly a change the relay offers, wrapped in any mix of right and
    wrong headers, framing and versions; else any HTTP-shaped text, or any bytes at all."""
    kind = draw(st.integers(0, 9))
    if kind == 0:
        return draw(st.binary(max_size=300))
    if kind <= 6:
        method, path, body = draw(st.sampled_from(CHANGES))
        body = (body % {"n": draw(st.integers(1, 99))}).encode("ascii")
        method = draw(st.sampled_from([method, method, method, "GET", method.lower()]))
    else:
        method = draw(st.sampled_from(METHODS) | st.text(min_size=1, max_size=8))
        path = draw(st.sampled_from(PATHS) | st.text(max_size=40))
        body = draw(st.sampled_from(BODIES) | st.binary(max_size=200))
    version = draw(st.sampled_from(["HTTP/1.1", "HTTP/1.1", "HTTP/1.0", "HTTP/2.0", "HTTP/0.9", "HTTP/1.1x", ""]))
    headers = []
    host = draw(st.sampled_from(HOSTS[:3] * 3 + HOSTS + [None]))
    if host is not None:
        headers.append("Host: " + host % {"port": port})
    marker = draw(st.sampled_from([None, None, None, "1", "0", "yes", "1 ", "11", " 1"]))
    if marker is not None:
        headers.append(draw(st.sampled_from(["X-Quillmar", "x-quillmar", "X-Quillmar2", "X-Quillmar "])) + ": " + marker)
    origin = draw(st.sampled_from([None, None, "http://127.0.0.1:%d" % port, "http://localhost:%d" % port,
                                   "http://evil.example", "null", "http://127.0.0.1:%d/" % port,
                                   "https://127.0.0.1:%d" % port]))
    if origin is not None:
        headers.append("Origin: " + origin)
    length = draw(st.sampled_from(["exact", "exact", "exact", "none", "more", "less", "bad", "twice", "chunked"]))
    if length == "exact":
        headers.append("Content-Length: %d" % len(body))
    elif length == "more":
        headers.append("Content-Length: %d" % (len(body) + 10))
    elif length == "less":
        headers.append("Content-Length: %d" % max(0, len(body) - 1))
    elif length == "bad":
        headers.append("Content-Length: " + draw(st.sampled_from(["-1", "1e3", "0x10", " ", "\u0661"])))
    elif length == "twice":
        headers += ["Content-Length: %d" % len(body), "Content-Length: %d" % (len(body) + 1)]
    elif length == "chunked":
        headers.append("Transfer-Encoding: chunked")
    headers += draw(st.lists(st.text(max_size=30), max_size=3))
    head = "%s %s %s\r\n%s\r\n\r\n" % (method, path, version, "".join(h + "\r\n" for h in headers))
    return head.encode("utf-8", "surrogateescape") + body


def parse_answers(data):
    """The answers on one connection, each (status, headers, body); raises
    AssertionError for anything that is not a whole HTTP/1.x answer."""
    answers = []
    while data:
        end = data.find(b"\r\n\r\n")
        assert end >= 0, "an answer without the end of its head: %r" % data[:300]
        lines = data[:end].decode("iso-8859-1").split("\r\n")
        m = re.fullmatch(r"HTTP/1\.[01] (\d{3}) .*", lines[0])
        assert m, "not a status line: %r" % lines[0]
        status = int(m.group(1))
        headers = {}
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            assert sep, "a malformed header line: %r" % line
            headers[name.strip().lower()] = value.strip()
        data = data[end + 4:]
        if headers.get("content-type", "").startswith("text/event-stream"):
            return answers + [(status, headers, data)]
        assert "content-length" in headers, "an answer without a length: %r" % lines
        length = int(headers["content-length"])
        if length and (not data or data.startswith(b"HTTP/1.")) and len(data) < length + 12:
            body = b""  # the answer to HEAD: the length without the body
        else:
            assert len(data) >= length, "the body is shorter than its length"
            body, data = data[:length], data[length:]
        if headers.get("content-type") == "application/json":
            json.loads(body.decode("utf-8")) if body else None
        answers.append((status, headers, body))
    return answers


class HttpRequestPropertyTest(unittest.TestCase):
    """Any bytes a client sends get well-formed answers (or a closed
    connection); no request changes anything without the marker or origin."""

    @classmethod
    def setUpClass(cls):
        cls.relay = RelayProcess(sim_speed=200).wait_ready()
        cls.relay.wait_connected()
        # One stored file that refused requests could rename, delete or print.
        assert cls.relay.upload("a.gcode", b"G28\n").status == 201
        cls.files_dir = cls.relay.files

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        cls.relay.close()

    def exchange(self, data):
        with socket.create_connection(("127.0.0.1", self.relay.port), timeout=10) as s:
            try:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass  # the relay may close at once on a refused request
            chunks = []
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    chunks.append(chunk)
                    if b"text/event-stream" in chunk:
                        break
            except ConnectionResetError:
                pass
            return b"".join(chunks)

    def state(self):
        """What a request could change: the stored files, the job, the link, the printer's settings."""
        # A print started by an allowed request runs on by itself: let it end first.
        status = wait_until(lambda: (lambda s: s["job"]["state"] != "printing" and s)(self.relay.status()),
                            20, what="the print to end")
        files = sorted((p.name, p.stat().st_size) for p in Path(self.files_dir).iterdir())
        printer = status["printer"]
        targets = {name: heater.get("target") for name, heater in printer["temps"].items()}
        console = self.relay.get("/api/console").json()["lines"]
        # The newest line that sent a command a request could have asked for.
        sent = max([line["n"] for line in console if re.search(r"\bM(106|107|104|140|84)\b", str(line))], default=0)
        return (status["job"]["state"], status["connection"]["state"], files, printer["fan"], targets,
                printer["motors"], sent)

    @bounded(150)
    @given(st.data())
    def test_any_request_gets_a_well_formed_answer_and_changes_nothing_unasked(self, data):
        port = self.relay.port
        request = data.draw(http_requests(port))
        before = self.state()
        answers = parse_answers(self.exchange(request))
        for status, headers, _ in answers:
            self.assertTrue(200 <= status < 500, "status %d for %r" % (status, request[:300]))
        text = request.decode("iso-8859-1").lower()
        # Let through: the marker, or the Origin of the host the request names.
        allowed = (re.search(r"\r\nx-quillmar\s*:\s*1\s*\r\n", text)
                   or re.search(r"\r\norigin:\s*http://(127\.0\.0\.1|localhost):%d\s*\r\n" % port, text))
        after = self.state()
        if not allowed:
            self.assertEqual(after, before, "changed by %r" % request[:300])
        if not (Path(self.files_dir) / "a.gcode").exists():
            (Path(self.files_dir) / "a.gcode").write_bytes(b"G28\n")  # for the next examples
        self.assertNotIn("Traceback", self.relay.stderr())
        self.assertNotIn("error:", self.relay.stderr())


# -- file names

class FileNamePropertyTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="quill-names-")
        self.addCleanup(self.tmp.cleanup)
        self.folder = relay.files.GcodeFolder(os.path.join(self.tmp.name, "files"))

    @bounded(150)
    @given(st.text(max_size=260) | st.sampled_from(["..", ".", "../x.gcode", "a/../../b.gcode", " . .x.gcode",
                                                     "\u2025.gcode", "x\u0000.gcode", "C:\\a\\b.gcode"]))
    def test_cleaned_names_are_flat_visible_and_stable(self, raw):
        try:
            name = relay.files.clean_file_name(raw)
        except relay.files.NameTooLong:
            return
        if name is None:
            return
        self.assertLessEqual(len(name.encode("utf-8")), relay.files.MAX_NAME_BYTES)
        self.assertNotIn("/", name)
        self.assertNotIn("\0", name)
        self.assertFalse(name.startswith((".", " ")) or name.endswith(" "), repr(name))
        self.assertEqual(relay.files.clean_file_name(name), name, "cleaning twice changes %r" % raw)

    @bounded(150)
    @given(st.text(max_size=120))
    def test_a_name_either_names_a_file_in_the_folder_or_is_refused(self, name):
        try:
            path = self.folder.file_path(name)
        except ApiError as exc:
            self.assertEqual(exc.status, 400)
            return
        self.assertEqual(os.path.dirname(path), self.folder.path)
        self.assertEqual(os.path.basename(path), name)
        self.assertTrue(relay.files.is_gcode_name(name))


# -- the printer line protocol

class ScriptedFirmware:
    """A printer on the far side of a pty that keeps Marlin's line numbering
    and checksums, and answers each numbered line as a script says."""

    def __init__(self, script, garbage):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.device = os.ttyname(self.slave)
        self.script = list(script)
        self.garbage = list(garbage) or ["echo:?"]
        self.last = 0
        self.executed = []  # numbered commands taken, in order
        self.unnumbered = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def say(self, *lines):
        try:
            os.write(self.master, "".join(l + "\n" for l in lines).encode("utf-8"))
        except OSError:
            pass

    def _run(self):
        buf = b""
        while not self.stop.is_set():
            try:
                ready, _, _ = select.select([self.master], [], [], 0.05)
                if not ready:
                    continue
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            buf += chunk
            while b"\n" in buf:
                raw, buf = buf.split(b"\n", 1)
                line = raw.decode("ascii", "replace").strip()
                if line:
                    self._handle(line)

    def _handle(self, line):
        if not line.startswith("N"):
            self.unnumbered.append(line)
            self.say("ok")
            return
        body, _, given = line.rpartition("*")
        assert given.isdigit() and int(given) == relay.gcode.checksum(body), line
        number, _, command = body[1:].partition(" ")
        number = int(number)
        if command.startswith("M110"):
            self.last = number
            self.say("ok")
            return
        step = self.script.pop(0) if self.script else "ok"
        if step == "temp":
            self.say("T:21.0 /0.0 B:20.5 /0.0 @:0 B@:0")
        elif step == "busy":
            self.say("echo:busy: processing")
        elif step == "garbage":
            self.say(self.garbage[len(self.script) % len(self.garbage)])
        if step == "resend" or number != self.last + 1:
            self.say("Error:checksum mismatch, Last Line: %d" % self.last, "Resend: %d" % (self.last + 1), "ok")
            return
        self.last = number
        self.executed.append(command)
        if step == "lost-ok":
            return  # the answer is lost on the wire
        if step == "stale-resend":
            # A resend of a line long gone, as a confused board might ask.
            self.say("Resend: %d" % max(1, number - 40), "ok")
            return
        self.say("ok")

    def close(self):
        self.stop.set()
        self.thread.join(2)
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


def garbage_lines():
    """Lines a noisy board sends that are neither answers nor reports of a halt or reset."""
    reserved = ("ok", "resend", "rs ", "start", "error", "!!")
    return st.text(st.characters(min_codepoint=32, max_codepoint=126), min_size=1, max_size=40).filter(
        lambda l: not l.strip().lower().startswith(reserved) and l.strip() and l.strip() == l)


class LineProtocolPropertyTest(unittest.TestCase):

    def run_link(self, peer, commands):
        fatal = []
        failed = threading.Event()

        def on_fatal(message):
            fatal.append(message)
            failed.set()

        link = relay.link.SerialLink(peer.device, lambda line: None, on_fatal, exclusive=False,
                                     answer_timeout=0.3, retries=1)
        try:
            link.open(handshake_timeout=5)
            for c in commands:
                link.send(c, urgent=False)
            wait_until(lambda: failed.is_set() or link.is_idle(), 20, interval=0.01,
                       what="the link to finish or fail")
        finally:
            link.close()
        return fatal

    @bounded(40)
    @given(st.integers(1, 12),
           st.lists(st.sampled_from(["ok", "ok", "ok", "resend", "temp", "busy", "garbage", "lost-ok", "stale-resend"]),
                    max_size=30),
           st.lists(garbage_lines(), max_size=4))
    def test_every_line_once_in_order_or_failed_safely(self, count, script, garbage):
        commands = ["G92 X%d" % i for i in range(1, count + 1)]
        peer = ScriptedFirmware(script, garbage)
        try:
            fatal = self.run_link(peer, commands)
            time.sleep(0.05)
        finally:
            peer.close()
        if not fatal:
            self.assertEqual(peer.executed, commands)
        else:
            # Failed: nothing taken twice or out of order, and the printer made safe.
            self.assertEqual(peer.executed, commands[:len(peer.executed)])
            self.assertEqual(peer.unnumbered[-len(SAFETY_COMMANDS) - 1:],
                             ["M108"] + [c for c, _ in SAFETY_COMMANDS], fatal)

    @bounded(15)
    @given(st.integers(1, 15), st.sampled_from([0, 2, 3, 5]), st.sampled_from([0, 2, 4]),
           st.integers(0, 8), st.sampled_from([0.0, 0.02]))
    def test_the_simulator_takes_every_line_once_in_order(self, count, noise, garbage, drop_ok, reports):
        sim = relay.simulator.FirmwareSimulator("Property", speed=200, noise_every=noise, garbage_every=garbage,
                                                drop_ok_at_line=drop_ok, report_every=reports).start()
        try:
            commands = ["G92 X%d" % i for i in range(1, count + 1)]
            fatal = self.run_link(sim, commands)
            executed = [c for c in sim.executed if c.startswith("G92")]
        finally:
            sim.close()
        self.assertEqual(fatal, [])
        self.assertEqual(executed, commands)


if __name__ == "__main__":
    unittest.main()
