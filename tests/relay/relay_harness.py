"""Shared helpers for the relay tests: start the real relay program on a free
port with a temporary files folder, talk HTTP to it, stop it by signal."""

import http.client
import json
import os
import pwd
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
WEB = REPO / "web"
RELAY = WEB / "tools" / "relay" / "quill_relay.py"
PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def shared_tempdir():
    """The temporary folder, when every account can reach into it (a relay
    run as another account needs its files there); otherwise /tmp.  A test
    run keeps its TMPDIR in a folder of its own, which may be closed to others."""
    base = os.path.realpath(tempfile.gettempdir())
    path = base
    while True:
        if os.stat(path).st_mode & 0o001 == 0:
            return "/tmp"
        parent = os.path.dirname(path)
        if parent == path:
            return base
        path = parent


def load_relay_module():
    """The relay's package, for in-process protocol tests."""
    if str(RELAY.parent) not in sys.path:
        sys.path.insert(0, str(RELAY.parent))
    import quillrelay.files
    import quillrelay.gcode
    import quillrelay.link
    import quillrelay.peers
    import quillrelay.simulator
    return quillrelay


def wait_until(predicate, timeout=15.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out waiting for %s" % what)


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return "<Response %d %r>" % (self.status, self.body[:200])


class RelayProcess:
    """The relay program as the application runs it, in a temporary setting."""

    def __init__(self, *extra, fake=True, sim_speed=50, port=None, files=None, preexec_fn=None,
                 serial_dir=None, lock_dir=None, state_dir=None, user=None):
        """``serial_dir``: look for printer ports there (a folder of the
        test's own) instead of running only the simulated printer.
        ``user``: run the relay as this account, with no extra groups."""
        self.tmp = tempfile.TemporaryDirectory(prefix="quill-relay-test-",
                                               dir=shared_tempdir() if user is not None else None)
        self.root = Path(self.tmp.name)
        self.files = Path(files) if files else self.root / "files"
        self.state = Path(state_dir) if state_dir else self.root / "state"
        self.port = port or free_port()
        args = [PYTHON, "-I", "-B", str(RELAY), "--port", str(self.port)]
        if fake:
            args += ["--fake-port", "Simulated", "--sim-speed", str(sim_speed), "--sim-log"]
        if serial_dir is None:
            args += ["--only-fake"]
        else:
            args += ["--serial-dir", str(serial_dir), "--lock-dir", str(lock_dir or self.root / "lock")]
        args += ["--no-caffeinate", "--files-dir", str(self.files), "--state-dir", str(self.state)] + list(extra)
        self.uid = None
        if user is not None:
            account = pwd.getpwnam(user)
            self.uid = account.pw_uid
            for folder in (self.root, self.state):
                folder.mkdir(exist_ok=True)
                for path in [folder, *folder.rglob("*")]:
                    os.chown(path, account.pw_uid, account.pw_gid)

            def preexec_fn(uid=account.pw_uid, gid=account.pw_gid):
                os.setgroups([])
                os.setgid(gid)
                os.setuid(uid)
        self.args = args
        self._out = open(self.root / "stdout.log", "w+b")
        self._err = open(self.root / "stderr.log", "w+b")
        self.proc = subprocess.Popen(args, cwd=str(WEB), stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=self._err, preexec_fn=preexec_fn)

    # -- lifecycle

    def wait_ready(self, timeout=15.0):
        def answers():
            if self.proc.poll() is not None:
                raise AssertionError("relay exited early with %s:\n%s" % (self.proc.returncode, self.output()))
            try:
                return self.get("/api/info").status == 200
            except OSError:
                return False
        wait_until(answers, timeout, what="the relay to answer")
        return self

    def wait_connected(self, timeout=15.0):
        wait_until(lambda: self.status()["connection"]["state"] == "operational", timeout,
                   what="the printer connection")
        return self

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            threads = self._thread_states()
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("relay did not end within %s s after %s; its threads: %s; its output ends:\n%s"
                                 % (timeout, sig, threads, self.output()[-4000:]))

    def _thread_states(self):
        """Name, state and kernel wait point of each thread of the running relay."""
        states = []
        tasks = Path("/proc/%d/task" % self.proc.pid)
        try:
            for task in sorted(tasks.iterdir()):
                try:
                    comm = (task / "comm").read_text().strip()
                    state = (task / "stat").read_text().rsplit(")", 1)[1].split()[0]
                    wchan = (task / "wchan").read_text().strip()
                except OSError:
                    continue
                states.append("%s %s %s" % (comm, state, wchan))
        except OSError:
            pass
        return ", ".join(states) or "unknown"

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._out.close()
        self._err.close()
        self.tmp.cleanup()

    def stdout(self):
        self._out.flush()
        return (self.root / "stdout.log").read_text("utf-8", "replace")

    def stderr(self):
        self._err.flush()
        return (self.root / "stderr.log").read_text("utf-8", "replace")

    def output(self):
        return self.stdout() + self.stderr()

    # -- HTTP

    def request(self, method, path, body=None, headers=None, marker=True, timeout=10.0):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            self._as_owner(conn.connect)
            hdrs = {}
            if marker and method not in ("GET", "HEAD"):
                hdrs["X-Quillmar"] = "1"
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode("utf-8")
                hdrs["Content-Type"] = "application/json"
            elif isinstance(body, str):
                body = body.encode("utf-8")
            hdrs.update(headers or {})
            conn.request(method, path, body=body, headers=hdrs)
            resp = conn.getresponse()
            return Response(resp.status, resp.headers, resp.read())
        finally:
            conn.close()

    def _as_owner(self, connect):
        """Connect as the account the relay runs as: it serves no one else.
        A socket belongs to the effective user that made it."""
        if self.uid is None:
            return connect()
        os.seteuid(self.uid)
        try:
            return connect()
        finally:
            os.seteuid(0)

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body=None, **kw):
        return self.request("POST", path, body=body, **kw)

    def status(self):
        r = self.get("/api/status")
        assert r.status == 200, r
        return r.json()

    def upload(self, name, data, **kw):
        from urllib.parse import quote
        return self.post("/api/files?name=" + quote(name, safe=""), body=data, **kw)

    def wait_job(self, *states, timeout=20.0):
        return wait_until(lambda: self.status()["job"]["state"] in states and self.status(),
                          timeout, what="job state %s" % (states,))

    def raw(self, data, timeout=5.0):
        """Send raw bytes on a fresh connection; return everything answered."""
        with self._as_owner(lambda: socket.create_connection(("127.0.0.1", self.port), timeout=timeout)) as s:
            s.sendall(data)
            chunks = []
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    chunks.append(chunk)
            except socket.timeout:
                pass
            return b"".join(chunks)


def moves_gcode(count, feed=600, length=10):
    """A G-code file of `count` moves, each `length` mm at `feed` mm/min."""
    lines = ["; test print", "G28", "G90"]
    for i in range(count):
        lines.append("G1 X%d Y%d F%d ; move %d" % ((i % 2) * length, (i % 3) * length, feed, i))
    return ("\n".join(lines) + "\n").encode("ascii")
