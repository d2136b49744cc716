"""Drives the built quillmar binary from outside: processes, signals, the relay's HTTP API,
its log file, and (for the few steps that need a person) keys sent with xdotool.

The binary is taken from QUILLMAR_BINARY (set by CTest); every run gets its own HOME, its
own free port and, unless asked for, no session bus, so that runs never meet each other
through application uniqueness.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("QUILLMAR_BINARY", SOURCE_DIR / "build" / "bin" / "quillmar"))
BUNDLED_WEB = BINARY.parent.parent / "share" / "quillmar" / "web"
RELAY_SCRIPT = BUNDLED_WEB / "tools" / "relay" / "quill_relay.py"
NO_BUS = "unix:path=/nonexistent/quillmar-test-bus"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


def process_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state not in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def children(pid):
    found = []
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                found += [int(c) for c in f.read().split()]
    except FileNotFoundError:
        pass
    return found


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode() for a in f.read().split(b"\0") if a]
    except FileNotFoundError:
        return []


def descendants(pid):
    found, queue = [], [pid]
    while queue:
        for child in children(queue.pop()):
            found.append(child)
            queue.append(child)
    return found


def has_connection_to(pids, port):
    """Whether any of these processes holds an established TCP connection to 127.0.0.1:port."""
    wanted = set()
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            remote, state, inode = fields[2], fields[3], fields[9]
            if state == "01" and remote == "0100007F:%04X" % port:
                wanted.add("socket:[%s]" % inode)
    for pid in pids:
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    if os.readlink("/proc/%d/fd/%s" % (pid, fd)) in wanted:
                        return True
                except OSError:
                    pass
        except OSError:
            pass
    return False


def request(port, method, path, body=None, headers=None, timeout=5):
    data = None
    all_headers = {"X-Quillmar": "1"}
    if isinstance(body, (dict, list)):
        data = json.dumps(body).encode()
        all_headers["Content-Type"] = "application/json"
    elif body is not None:
        data = body
    all_headers.update(headers or {})
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method,
                                 headers=all_headers)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def answers_as_relay(port):
    try:
        status, body = request(port, "GET", "/api/info", timeout=1)
        return status == 200 and json.loads(body).get("relay") == "quillmar"
    except (OSError, ValueError):
        return False


class PrivateDisplay:
    """An X server of the test's own, for steps that type keys or count windows: on the shared
    display, windows of tests running in parallel would take the focus or be counted too."""

    def __init__(self, test):
        read_end, write_end = os.pipe()
        # -noreset: otherwise the server resets whenever its last client leaves (xdotool's, between
        # two searches) and refuses the connections that come in meanwhile, the application's too.
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as announced:
            while not number.endswith(b"\n"):
                chunk = announced.read(1)
                if not chunk:
                    raise AssertionError("Xvfb did not start")
                number += chunk
        self.name = ":" + number.decode().strip()
        test.addCleanup(self.close)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class QuillmarApp:
    """One run of the application."""

    def __init__(self, test, port=None, fake_port="Simulated printer", binary=BINARY, bus=None, env=None,
                 display=None, arguments=()):
        self.test = test
        self.port = port or free_port()
        self.root = Path(tempfile.mkdtemp(prefix="quillmar-e2e-"))
        test.addCleanup(shutil.rmtree, self.root, True)
        self.home = self.root / "home"
        self.home.mkdir()
        environment = dict(os.environ)
        for name in ("QUILLMAR_PORT", "QUILLMAR_FAKE_PORT", "QUILLMAR_DUMP_MENUS", "QUILLMAR_NO_UPDATES"):
            environment.pop(name, None)
        environment.update({
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.home / ".local/share"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_STATE_HOME": str(self.home / ".local/state"),
            "QUILLMAR_PORT": str(self.port),
            "DBUS_SESSION_BUS_ADDRESS": bus or NO_BUS,
        })
        if display:
            environment["DISPLAY"] = display.name
        if fake_port:
            environment["QUILLMAR_FAKE_PORT"] = fake_port
        for name, value in (env or {}).items():  # None removes a variable
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        self.environment = environment
        self.binary = binary
        self._output = open(self.root / "app-output.txt", "w+b")
        self.proc = subprocess.Popen([str(binary)] + [str(a) for a in arguments], env=environment, stdin=subprocess.DEVNULL,
                                     stdout=self._output, stderr=subprocess.STDOUT, start_new_session=True)
        test.addCleanup(self.close)

    @property
    def log_path(self):
        return self.home / "Library/Logs/Quillmar/relay.log"

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def output(self):
        self._output.flush()
        return (self.root / "app-output.txt").read_text(errors="replace")

    def stored_files(self):
        """The names in the relay's file store, as its API lists them."""
        try:
            status, body = request(self.port, "GET", "/api/files", timeout=2)
        except OSError:
            return []
        return [f["name"] for f in json.loads(body)["files"]] if status == 200 else []

    def stored_file(self, name):
        status, body = request(self.port, "GET", "/api/files/" + urllib.parse.quote(name))
        return body if status == 200 else None

    def relay_pid(self):
        for child in children(self.proc.pid):
            if any(a.endswith("quill_relay.py") for a in cmdline(child)):
                return child
        return None

    def wait_relay(self, timeout=20):
        """Waits until the application's own relay answers; returns its process id."""
        def ready():
            if self.proc.poll() is not None:
                raise AssertionError("quillmar exited early with %s:\n%s" % (self.proc.returncode, self.output()))
            pid = self.relay_pid()
            return pid if pid and answers_as_relay(self.port) else None
        return wait_until(ready, timeout, "the relay to answer")

    def wait_exit(self, timeout=25):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("quillmar did not exit:\n" + self.output())

    def send(self, sig):
        self.proc.send_signal(sig)

    def web_engine_processes(self):
        """WebKit's network processes of this run: the ones that load pages (the application's
        own probes and status requests come from the application process itself)."""
        return [pid for pid in descendants(self.proc.pid) if any("WebKitNetworkProcess" in a for a in cmdline(pid))]

    def shows_relay_page(self):
        """Whether the application's web engine is connected to the relay (the page is shown)."""
        return has_connection_to(self.web_engine_processes(), self.port)

    def wait_page(self, timeout=30):
        """Waits until the relay's page is shown, with the application's output on failure."""
        try:
            wait_until(self.shows_relay_page, timeout, "the relay's page to load")
        except AssertionError as error:
            raise AssertionError("%s\nquillmar said:\n%s" % (error, self.output()))

    def xdotool(self, *arguments, timeout=10):
        return subprocess.run(["xdotool"] + list(arguments), env={**os.environ, "DISPLAY": self.environment["DISPLAY"]},
                              capture_output=True, text=True, timeout=timeout)

    def search(self, *arguments):
        """The windows that `xdotool search` finds on the display. A search that meets a window
        going away ends with an X error and lists nothing; it is run again."""
        for _ in range(20):
            found = self.xdotool("search", *arguments)
            if "X Error" not in found.stderr:
                return found.stdout.split()
            time.sleep(0.05)
        raise AssertionError("xdotool search %s kept failing: %s" % (" ".join(arguments), found.stderr))

    def windows(self):
        """The application's visible windows titled Quillmar."""
        return self.search("--onlyvisible", "--pid", str(self.proc.pid), "--name", "^Quillmar$")

    def alerts(self):
        """The application's visible alerts: untitled windows of a dialog's size (GTK adds untitled
        1x1 helper windows, and the web engine one as large as the screen)."""
        found = []
        for window in self.search("--onlyvisible", "--pid", str(self.proc.pid), "--name", "^$"):
            geometry = self.xdotool("getwindowgeometry", "--shell", window).stdout
            size = dict(line.split("=", 1) for line in geometry.split())
            if 50 <= int(size.get("WIDTH", 0)) < 900 and 50 <= int(size.get("HEIGHT", 0)) < 600:
                found.append(window)
        return found

    def window_id(self, timeout=30):
        try:
            return wait_until(lambda: (self.windows() or [None])[0], timeout, "the Quillmar window")
        except AssertionError as failure:
            raise AssertionError(f"{failure}\n{self.state_report()}") from None

    def state_report(self):
        """What the application is doing, for a failure's message: whether it runs, the windows
        it has on the display, visible or not, and the end of its output."""
        ended = self.proc.poll()
        lines = ["application: " + ("running" if ended is None else f"ended with {ended}")]
        if ended is None:
            every = self.search("--pid", str(self.proc.pid), "--name", ".*")
            names = [self.xdotool("getwindowname", window).stdout.strip() for window in every]
            lines.append(f"its windows, visible or not: {names}")
        lines.append("its output ends:\n" + self.output()[-3000:])
        return "\n".join(lines)

    def keys(self, *keys, window=None):
        """Types keys into the window (by default the main one), as a person at the keyboard
        would. Use a PrivateDisplay: the keys go to whichever window has the focus."""
        window = window or self.window_id()
        self.xdotool("windowfocus", "--sync", window).check_returncode()
        # One at a time, in order: the application reads them in the order the server queued them.
        for key in keys:
            self.xdotool("key", "--clearmodifiers", key).check_returncode()

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)
        # A relay left behind by a failed test must not outlive it.
        for line in subprocess.run(["pgrep", "-f", "quill_relay.py --port %d " % self.port],
                                   capture_output=True, text=True).stdout.split():
            try:
                os.kill(int(line), signal.SIGKILL)
            except ProcessLookupError:
                pass
        self._output.close()


class OutsideRelay:
    """The bundled relay started by hand, as another copy or a terminal would start it."""

    def __init__(self, test, port):
        self.port = port
        self.root = Path(tempfile.mkdtemp(prefix="quillmar-outside-"))
        test.addCleanup(shutil.rmtree, self.root, True)
        self._log = open(self.root / "relay.txt", "w+b")
        environment = dict(os.environ, HOME=str(self.root))
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-I", "-B", str(RELAY_SCRIPT), "--port", str(port), "--fake-port", "Outside",
             "--only-fake", "--no-caffeinate"],
            cwd=str(BUNDLED_WEB), env=environment, stdin=subprocess.DEVNULL, stdout=self._log,
            stderr=subprocess.STDOUT, start_new_session=True)
        test.addCleanup(self.close)
        wait_until(lambda: answers_as_relay(port), 15, "the outside relay")

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(15)
        self._log.close()


class ForeignServer:
    """A plain web server on the port: answers 404 to everything, and notes the path of each
    request it has answered (`answered`)."""

    def __init__(self, test, port):
        record = tempfile.NamedTemporaryFile(prefix="quillmar-foreign-", delete=False)
        record.close()
        self.record = Path(record.name)
        test.addCleanup(self.record.unlink, missing_ok=True)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-c",
             "import http.server as h, sys\n"
             "class H(h.BaseHTTPRequestHandler):\n"
             "    def do_GET(self):\n"
             "        self.send_error(404)\n"
             "        with open(sys.argv[2], 'a') as record: record.write(self.path + '\\n')\n"
             "    def log_message(self, *a): pass\n"
             "h.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n", str(port), str(self.record)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        test.addCleanup(self.close)

        def listening():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return True
            except OSError:
                return False
        wait_until(listening, 10, "the foreign server")

    def answered(self):
        return self.record.read_text().splitlines()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


def moves_gcode(count):
    lines = ["; a long test print", "G28", "G90", "M104 S200", "M140 S60"]
    for i in range(count):
        lines.append("G1 X%d Y%d F600" % ((i % 2) * 10, (i % 3) * 10))
    return ("\n".join(lines) + "\n").encode()


def start_print(port, moves=3000):
    """Uploads a long G-code file and starts printing it on the simulated printer."""
    wait_until(lambda: json.loads(request(port, "GET", "/api/status")[1])["connection"]["state"] == "operational",
               20, "the simulated printer")
    status, body = request(port, "POST", "/api/files?name=long.gcode", body=moves_gcode(moves))
    assert status == 201, body
    name = json.loads(body)["name"]
    status, body = request(port, "POST", "/api/job", {"action": "start", "file": name})
    assert status == 200, body
    wait_until(lambda: json.loads(request(port, "GET", "/api/status")[1])["job"]["state"] == "printing",
               20, "the print to run")


def cancel_print(port):
    status, body = request(port, "POST", "/api/job", {"action": "cancel"})
    assert status == 200, body


def needs_display(test_case):
    return unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (run under xvfb-run)")(test_case)


if __name__ == "__main__":
    # For tests in other languages: `app_harness.py start-print PORT` or `cancel-print PORT`.
    import sys
    if len(sys.argv) == 3 and sys.argv[1] == "start-print":
        start_print(int(sys.argv[2]))
    elif len(sys.argv) == 3 and sys.argv[1] == "cancel-print":
        cancel_print(int(sys.argv[2]))
    else:
        sys.exit("usage: app_harness.py start-print|cancel-print PORT")
