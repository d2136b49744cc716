"""What the relay refuses: foreign Host headers, cross-site changes, path
tricks, oversized and malformed requests.  After all of it the relay must
still answer and must never have shown a traceback."""

import json
import os
import pwd
import socket
import subprocess
import threading
import unittest

from relay_harness import PYTHON, RelayProcess, load_relay_module


class RelaySecurityTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.relay = RelayProcess("--max-upload", "1000").wait_ready().wait_connected()

    @classmethod
    def tearDownClass(cls):
        relay = cls.relay
        try:
            # No input above may have ended or confused the relay.
            assert relay.get("/api/info").status == 200
            assert "Traceback" not in relay.output(), relay.output()
        finally:
            relay.stop()
            relay.close()

    def assertJsonError(self, r, status):
        self.assertEqual(r.status, status, r)
        self.assertEqual(r.headers["Content-Type"], "application/json")
        self.assertIsInstance(r.json()["error"], str)

    def test_host_header_must_name_the_relay(self):
        port = self.relay.port
        cases = [
            ("127.0.0.1:%d" % port, 200),
            ("localhost:%d" % port, 200),
            ("LocalHost:%d" % port, 200),
            ("evil.example:%d" % port, 403),
            ("127.0.0.1:%d" % (port + 1), 403),
            ("127.0.0.1", 403),
            ("[::1]:%d" % port, 403),
            ("127.0.0.1:%d.evil.example" % port, 403),
            ("", 403),
        ]
        for host, status in cases:
            with self.subTest(host=host):
                r = self.relay.get("/api/info", headers={"Host": host})
                self.assertEqual(r.status, status, r)
                if status != 200:
                    self.assertJsonError(r, status)
        # Also refused for changes, even with the marker header.
        r = self.relay.post("/api/printer/fan", {"speed": 5}, headers={"Host": "evil.example:%d" % port})
        self.assertJsonError(r, 403)

    def test_request_without_any_host_header(self):
        raw = self.relay.raw(b"GET /api/info HTTP/1.0\r\n\r\n")
        self.assertTrue(raw.startswith(b"HTTP/1.1 403"), raw[:80])
        self.assertIn(b'"error"', raw)

    def test_changes_need_the_marker_or_the_relay_origin(self):
        origin = "http://127.0.0.1:%d" % self.relay.port
        cases = [
            ({}, 403),
            ({"X-Quillmar": "0"}, 403),
            ({"X-Quillmar": "true"}, 403),
            ({"Origin": "http://evil.example"}, 403),
            ({"Origin": "null"}, 403),
            ({"Origin": origin + ".evil.example"}, 403),
            ({"Origin": "https://127.0.0.1:%d" % self.relay.port}, 403),
            ({"X-Quillmar": "1"}, 200),
            ({"Origin": origin}, 200),
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                r = self.relay.post("/api/printer/fan", {"speed": 0}, headers=headers, marker=False)
                self.assertEqual(r.status, status, r)
        # A refused delete leaves the file alone.
        self.relay.upload("keep.gcode", b"G28\n")
        r = self.relay.request("DELETE", "/api/files/keep.gcode", marker=False)
        self.assertJsonError(r, 403)
        self.assertTrue((self.relay.files / "keep.gcode").exists())
        r = self.relay.upload("sneaky.gcode", b"G28\n", marker=False)
        self.assertJsonError(r, 403)
        self.assertFalse((self.relay.files / "sneaky.gcode").exists())

    def test_uploaded_names_cannot_leave_the_files_folder(self):
        cases = [
            ("../../escape1.gcode", "escape1.gcode"),
            ("..\\..\\escape2.gcode", "escape2.gcode"),
            ("/tmp/escape3.gcode", "escape3.gcode"),
            ("sub/../../escape4.gcode", "escape4.gcode"),
            ("....//escape5.gcode", "escape5.gcode"),
            (".bashrc.gcode", "bashrc.gcode"),
        ]
        before = set(os.listdir(self.relay.root))
        for raw, stored in cases:
            with self.subTest(raw=raw):
                r = self.relay.upload(raw, b"G28\n")
                self.assertEqual(r.status, 201, r)
                self.assertEqual(r.json()["name"], stored)
                self.assertTrue((self.relay.files / stored).is_file())
        self.assertEqual(set(os.listdir(self.relay.root)), before)
        self.assertFalse(os.path.exists("/tmp/escape3.gcode"))

    def test_file_addresses_with_path_tricks_are_refused(self):
        self.relay.upload("target.gcode", b"G28\n")
        cases = [
            ("GET", "/api/files/..%2F..%2Fetc%2Fpasswd"),
            ("GET", "/api/files/%2E%2E"),
            ("GET", "/api/files/..%5Cstdout.log"),
            ("GET", "/api/files/%ff%fe.gcode"),
            ("GET", "/api/files/..%2Fstdout.log"),
            ("DELETE", "/api/files/..%2Fstdout.log"),
            ("GET", "/src/../tools/relay/quill_relay.py"),
            ("GET", "/src/%2e%2e/tools/relay/quill_relay.py"),
            ("GET", "/src/..%2F..%2F..%2Fetc%2Fpasswd"),
        ]
        for method, path in cases:
            with self.subTest(path=path):
                r = self.relay.request(method, path)
                self.assertIn(r.status, (400, 404), r)
                self.assertJsonError(r, r.status)
                self.assertNotIn(b"root:", r.body)
                self.assertNotIn(b"import", r.body)
        r = self.relay.post("/api/files/target.gcode/rename", {"name": "../../moved.gcode"})
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.json()["name"], "moved.gcode")
        self.assertTrue((self.relay.files / "moved.gcode").is_file())
        self.assertTrue((self.relay.root / "stdout.log").exists())

    def test_upload_limits(self):
        cases = [
            ("exact.gcode", b"G" * 1000, 201),
            ("over.gcode", b"G" * 1001, 413),
            ("notes.txt", b"hello", 415),
            # Refused bodies the client sends whole before it reads: it still gets the answer.
            ("large.gcode", b"G" * 40000000, 413),
            ("large.txt", b"x" * 40000000, 415),
            ("", b"G28\n", 400),
            ("..", b"G28\n", 400),
        ]
        for name, data, status in cases:
            with self.subTest(name=name, size=len(data)):
                r = self.relay.upload(name, data)
                self.assertEqual(r.status, status, r)
                if status != 201:
                    self.assertIsInstance(r.json()["error"], str)
        self.assertFalse((self.relay.files / "over.gcode").exists())
        leftovers = [n for n in os.listdir(self.relay.files) if n.startswith(".")]
        self.assertEqual(leftovers, [])

    def test_announced_huge_body_is_refused_before_it_is_sent(self):
        raw = self.relay.raw(
            b"POST /api/files?name=big.gcode HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            b"X-Quillmar: 1\r\nContent-Length: 1000000000000\r\n\r\nG28\n" % self.relay.port)
        self.assertTrue(raw.startswith(b"HTTP/1.1 413"), raw[:80])

    def test_body_framing_errors(self):
        port = self.relay.port
        cases = [
            (b"Content-Length: ten\r\n", b"HTTP/1.1 400"),
            (b"Content-Length: -5\r\n", b"HTTP/1.1 400"),
            (b"Transfer-Encoding: chunked\r\n", b"HTTP/1.1 411"),
        ]
        for header, expected in cases:
            with self.subTest(header=header):
                raw = self.relay.raw(
                    b"POST /api/printer/fan HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Quillmar: 1\r\n%s\r\n"
                    b"{}" % (port, header))
                self.assertTrue(raw.startswith(expected), raw[:80])
                self.assertIn(b'"error"', raw)

    def test_oversized_json_body(self):
        r = self.relay.post("/api/console", {"command": "M105", "pad": "x" * 70000})
        self.assertJsonError(r, 413)


class BadRequestTest(unittest.TestCase):
    """Every malformed request gets a 4xx JSON answer."""

    @classmethod
    def setUpClass(cls):
        cls.relay = RelayProcess().wait_ready().wait_connected()

    @classmethod
    def tearDownClass(cls):
        relay = cls.relay
        try:
            assert relay.get("/api/info").status == 200
            assert "Traceback" not in relay.output(), relay.output()
        finally:
            relay.stop()
            relay.close()

    def test_malformed_and_mistyped_bodies(self):
        self.relay.upload("x.gcode", b"G28\n")
        cases = [
            ("/api/printer/fan", b"{speed: 5}"),
            ("/api/printer/fan", b"[1, 2]"),
            ("/api/printer/fan", b"\"speed\""),
            ("/api/printer/fan", b""),
            ("/api/printer/fan", b"\xff\xfe{}"),
            ("/api/printer/fan", b'{"speed": NaN}'),
            ("/api/printer/fan", b'{"speed": Infinity}'),
            ("/api/printer/fan", b'{"speed": "50"}'),
            ("/api/printer/fan", b'{"speed": true}'),
            ("/api/printer/fan", b'{"speed": 101}'),
            ("/api/printer/temperature", b'{"heater": "hotend", "target": 400}'),
            ("/api/printer/temperature", b'{"heater": "chamber", "target": 40}'),
            ("/api/printer/temperature", b'{"heater": "bed", "target": -1}'),
            ("/api/printer/jog", b'{}'),
            ("/api/printer/jog", b'{"x": 1e308}'),
            ("/api/printer/home", b'{"axes": "xyzq"}'),
            ("/api/printer/home", b'{"axes": 7}'),
            ("/api/job", b'{"action": "explode"}'),
            ("/api/job", b'{"action": "start"}'),
            ("/api/job", b'{"action": "start", "file": ["a"]}'),
            ("/api/connection", b'{"action": "connect", "port": 3}'),
            ("/api/console", b'{"command": "M105\\u0000"}'),
            ("/api/console", b'{"command": "' + b"G" * 500 + b'"}'),
            ("/api/files/none.gcode/rename", b'{"name": "x.gcode"}'),
            ("/api/files/x.gcode/rename", b'{"name": 5}'),
            ("/api/files/x.gcode/rename", ('{"name": "%s.gcode"}' % ("\u5b57" * 80)).encode()),
            ("/api/printer/temperature", b'{"heater": {"a": 1}, "target": 40}'),
            ("/api/printer/temperature", b'{"heater": ["hotend"], "target": 40}'),
        ]
        for path, body in cases:
            with self.subTest(path=path, body=body[:40]):
                r = self.relay.post(path, body)
                self.assertGreaterEqual(r.status, 400, r)
                self.assertLess(r.status, 500, r)
                self.assertIsInstance(json.loads(r.body)["error"], str)

    def test_unknown_paths_and_wrong_methods(self):
        cases = [
            ("GET", "/api/nothing", 404, None),
            ("GET", "/etc/passwd", 404, None),
            ("GET", "/src/", 404, None),
            ("GET", "/src/missing.js", 404, None),
            ("POST", "/api/info", 405, "GET"),
            ("DELETE", "/api/status", 405, "GET"),
            ("PUT", "/api/job", 405, "POST"),
            ("GET", "/api/job", 405, "POST"),
            ("PATCH", "/api/files", 405, "GET, POST"),
            ("OPTIONS", "/api/printer/fan", 405, "POST"),
        ]
        for method, path, status, allow in cases:
            with self.subTest(method=method, path=path):
                r = self.relay.request(method, path)
                self.assertEqual(r.status, status, r)
                self.assertEqual(r.headers["Content-Type"], "application/json")
                if allow:
                    self.assertEqual(r.headers["Allow"], allow)

    def test_broken_http_gets_a_json_error(self):
        port = self.relay.port
        cases = [
            b"GARBAGE\r\n\r\n",
            b"GET /api/info HTTP/9.9\r\n\r\n",
            b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n\r\n",
            b"GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Long: %s\r\n\r\n" % (port, b"b" * 70000),
            b"GET /api/info HTTP/1.1\r\n" + b"".join(b"H%d: v\r\n" % i for i in range(200)) + b"\r\n",
            # HTTP/0.9 would be answered with the bare page, no status line at all.
            b"GET / HTTP/0.9\r\nHost: 127.0.0.1:%d\r\n\r\n" % port,
            b"GET /\r\n\r\n",
            # Methods that no route knows.
            b"0 / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port,
            b"TRACE /api/info HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port,
        ]
        for data in cases:
            with self.subTest(data=data[:30]):
                raw = self.relay.raw(data)
                status = int(raw.split(b" ", 2)[1])
                self.assertGreaterEqual(status, 400, raw[:100])
                self.assertLess(status, 500, raw[:100])
                self.assertIn(b"application/json", raw)

    def test_half_sent_upload_is_dropped_cleanly(self):
        import socket
        with socket.create_connection(("127.0.0.1", self.relay.port), timeout=5) as s:
            s.sendall(b"POST /api/files?name=partial.gcode HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                      b"X-Quillmar: 1\r\nContent-Length: 5000\r\n\r\nG28\n" % self.relay.port)
            s.shutdown(socket.SHUT_WR)
            answer = s.recv(4096)
        self.assertTrue(answer.startswith(b"HTTP/1.1 400"), answer[:80])
        self.assertFalse((self.relay.files / "partial.gcode").exists())
        self.assertEqual([n for n in os.listdir(self.relay.files) if n.startswith(".")], [])



class HostileClientTest(unittest.TestCase):
    """Requests that try to confuse framing, other users and frames."""

    @classmethod
    def setUpClass(cls):
        cls.relay = RelayProcess().wait_ready().wait_connected()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        cls.relay.close()

    def head(self, extra=b""):
        return b"Host: 127.0.0.1:%d\r\nX-Quillmar: 1\r\n%s" % (self.relay.port, extra)

    def test_refused_bodies_are_never_read_as_requests(self):
        smuggled = b"POST /api/printer/fan HTTP/1.1\r\n" + self.head(b"Content-Length: 13\r\n") + b"\r\n{\"speed\": 77}"
        cases = [
            ("bad upload name", b"POST /api/files?name=notes.txt HTTP/1.1\r\n"),
            ("unknown path", b"POST /api/nowhere HTTP/1.1\r\n"),
            ("wrong method", b"PUT /api/status HTTP/1.1\r\n"),
            ("body on a GET", b"GET /api/info HTTP/1.1\r\n"),
        ]
        for name, line in cases:
            with self.subTest(name):
                raw = self.relay.raw(line + self.head(b"Content-Length: %d\r\n" % len(smuggled)) + b"\r\n" + smuggled,
                                     timeout=1.5)
                self.assertEqual(raw.count(b"HTTP/1.1 "), 1, raw)
                self.assertNotEqual(self.relay.status()["printer"]["fan"], 77)

    def test_client_mistakes_are_4xx_json(self):
        self.relay.upload("target.gcode", b"G28\n")
        cases = [
            (b"POST /api/printer/fan HTTP/1.1\r\n", b"Content-Length: 2\r\nContent-Length: 40\r\n", b"{}", 400),
            (b"POST /api/printer/fan HTTP/1.1\r\n", b"Content-Length: 1,2\r\n", b"{}", 400),
            (b"POST /api/printer/fan HTTP/1.1\r\n", b"Content-Length: 100002\r\n", b"[" * 50001 + b"]" * 50001, 413),
            (b"POST /api/printer/fan HTTP/1.1\r\n", b"Content-Length: 30000\r\n", b"[" * 15000 + b"]" * 15000, 400),
            (b"POST /api/printer/temperature HTTP/1.1\r\n", b"Content-Length: 439\r\n",
             b'{"heater": "hotend", "target": 1' + b"0" * 400 + b'}' + b" " * 6, 400),
            (b"GET //[bad HTTP/1.1\r\n", b"", b"", 404),
            (b"GET /api/files/target.gcode?head=%C2%B2 HTTP/1.1\r\n", b"", b"", 400),
            (b"POST /api/files?name=" + b"%E5%AD%97" * 70 + b".gcode HTTP/1.1\r\n", b"Content-Length: 4\r\n", b"G28\n", 400),
        ]
        for line, headers, body, status in cases:
            with self.subTest(line=line[:40], headers=headers):
                raw = self.relay.raw(line + self.head(b"Connection: close\r\n" + headers) + b"\r\n" + body)
                self.assertTrue(raw.startswith(b"HTTP/1.1 %d" % status), raw[:120])
                self.assertIn(b'"error"', raw)
        self.assertNotIn("Traceback", self.relay.output())

    def test_pages_cannot_be_framed(self):
        for path in ("/", "/api/info", "/api/nowhere"):
            with self.subTest(path):
                r = self.relay.get(path)
                self.assertEqual(r.headers["X-Frame-Options"], "DENY")
                self.assertIn("frame-ancestors 'none'", r.headers["Content-Security-Policy"])

    def test_another_user_is_refused_before_the_request_is_read(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to act as another user")
        other = pwd.getpwnam("nobody").pw_uid
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:  # the other user's client
            try:
                os.close(read)
                os.setgid(other)
                os.setuid(other)
                with socket.create_connection(("127.0.0.1", self.relay.port), timeout=5) as s:
                    answer = s.recv(4096)
                    # Now send a change: it must find the connection closed.
                    try:
                        s.sendall(b"POST /api/printer/fan HTTP/1.1\r\n" + self.head(b"Content-Length: 13\r\n")
                                  + b"\r\n{\"speed\": 55}")
                        answer += s.recv(4096)
                    except OSError:
                        pass
                os.write(write, answer)
            finally:
                os._exit(0)
        os.close(write)
        with os.fdopen(read, "rb") as f:
            answer = f.read()
        os.waitpid(pid, 0)
        self.assertTrue(answer.startswith(b"HTTP/1.1 403"), answer)
        self.assertIn(b"only serves the user", answer)
        self.assertEqual(answer.count(b"HTTP/1.1 "), 1)
        self.assertNotEqual(self.relay.status()["printer"]["fan"], 55)
        # The relay's own user still gets in.
        self.assertEqual(self.relay.get("/api/info").status, 200)


class PeerLookupTest(unittest.TestCase):
    """Who owns the client end of a loopback connection, from the kernel."""

    def setUp(self):
        self.peers = load_relay_module().peers
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.addCleanup(self.listener.close)
        self.server = self.listener.getsockname()

    def connection(self):
        client = socket.create_connection(self.server)
        accepted, address = self.listener.accept()
        self.addCleanup(client.close)
        self.addCleanup(accepted.close)
        return client, address

    def test_only_a_live_client_socket_has_an_owner(self):
        client, address = self.connection()
        half, half_address = self.connection()
        half.shutdown(socket.SHUT_WR)  # still open, waiting for its answer
        gone, gone_address = self.connection()
        gone.close()  # what is left is an orphan that reads as uid 0
        cases = [
            ("connected", address, os.geteuid()),
            ("sending half closed", half_address, os.geteuid()),
            ("closed", gone_address, None),
            ("no such connection", ("127.0.0.1", 1), None),
        ]
        for name, peer, owner in cases:
            with self.subTest(name):
                self.assertEqual(self.peers.socket_owner(peer, self.server), owner)
                self.assertEqual(self.peers.socket_owners([peer, address], self.server)[peer], owner)

    def test_the_text_tables_are_read_by_the_same_rules(self):
        # Rows as /proc/net/tcp prints them: local, remote, state, ..., uid, ..., inode.
        client, server = ("127.0.0.1", 40000), ("127.0.0.1", 48852)
        local, remote = self.peers._hex_v4(*client), self.peers._hex_v4(*server)

        def table(state, uid, inode):
            path = os.path.join(self.tmp, "tcp")
            with open(path, "w") as f:
                f.write("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n")
                f.write("   0: %s %s 0A 00000000:00000000 00:00000000 00000000  1000        0 999 1 0 20 4 30 10 -1\n"
                        % (remote, "00000000:0000"))
                f.write("   1: %s %s %s 00000000:00000000 00:00000000 00000000 %5d        0 %d 1 0 20 4 30 10 -1\n"
                        % (local, remote, state, uid, inode))
            return [path]
        import tempfile
        with tempfile.TemporaryDirectory() as self.tmp:
            cases = [
                ("established", "01", 1000, 5555, 1000),
                ("closing its sending half", "05", 1000, 5555, 1000),
                ("orphan left by a closed socket", "04", 0, 0, None),
                ("time-wait leftover", "06", 0, 0, None),
                ("closed state with an inode", "07", 0, 5555, None),
            ]
            for name, state, uid, inode, owner in cases:
                with self.subTest(name):
                    self.assertEqual(self.peers.table_owner(client, server, table(state, uid, inode)), owner)


# Another account's client: sends a change and closes its socket at once, so
# that by the time the relay looks, only the kernel's leftover of the closed
# socket (which reads as uid 0) remains.  Prints how many it sent.
HIT_AND_RUN = r"""
import socket, sys
port, rounds = int(sys.argv[1]), int(sys.argv[2])
body = b'{"heater": "hotend", "target": 201}'
request = (b"POST /api/printer/temperature HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Quillmar: 1\r\n"
           b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (port, len(body)) + body)
sent = 0
for _ in range(rounds):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(request)
        s.close()
        sent += 1
    except OSError:
        pass
print(sent)
"""


class RootRelayRaceTest(unittest.TestCase):
    """A user who starts the relay with sudo: another account must not get
    past the same-user check by closing its socket before the relay looks."""

    def test_a_client_that_closes_at_once_is_never_taken_for_root(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: the relay runs as root, the client as nobody")
        nobody = pwd.getpwnam("nobody")
        relay = RelayProcess().wait_ready().wait_connected()
        self.addCleanup(relay.close)
        stop = threading.Event()

        def keep_busy():
            # The relay's own user, keeping its threads and accept loop busy.
            while not stop.is_set():
                try:
                    relay.get("/api/status")
                except OSError:
                    pass

        busy = [threading.Thread(target=keep_busy, daemon=True) for _ in range(6)]
        for t in busy:
            t.start()

        def as_nobody():
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)

        try:
            attackers = [subprocess.Popen([PYTHON, "-I", "-c", HIT_AND_RUN, str(relay.port), "150"],
                                          stdout=subprocess.PIPE, preexec_fn=as_nobody, cwd="/")
                         for _ in range(2)]
            sent = sum(int(a.communicate(timeout=120)[0]) for a in attackers)
        finally:
            stop.set()
            for t in busy:
                t.join(15)
        self.assertGreater(sent, 250, "the other account's requests did not get through to the relay")
        # Requests already in the relay's hands would be queued by now.
        self.assertEqual(relay.get("/api/info").status, 200)
        self.assertEqual(relay.stdout().count("executed: M104 S201"), 0, "the other account heated the printer")
        self.assertEqual(relay.status()["printer"]["temps"]["hotend"]["target"], 0.0)
        self.assertEqual(relay.stop(), 0)
        self.assertNotIn("Traceback", relay.output())

if __name__ == "__main__":
    unittest.main()
