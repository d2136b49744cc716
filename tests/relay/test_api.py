"""The relay's HTTP API, driven against the real program and its simulated
printer."""

import json
import os
import socket
import unittest

from relay_harness import WEB, RelayProcess, moves_gcode, wait_until


class RelayApiTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.relay = RelayProcess().wait_ready().wait_connected()

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        cls.relay.close()

    def setUp(self):
        # Every test starts without a running print.
        state = self.relay.status()["job"]["state"]
        if state in ("printing", "paused"):
            self.relay.post("/api/job", {"action": "cancel"})

    def test_identity(self):
        r = self.relay.get("/api/info")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["Content-Type"], "application/json")
        info = r.json()
        self.assertEqual(info["relay"], "quillmar")
        self.assertIsInstance(info["version"], str)

    def test_status_describes_job_and_printer(self):
        st = self.relay.status()
        self.assertIn(st["job"]["state"], ("idle", "finished", "cancelled", "error"))
        self.assertIsInstance(st["job"]["progress"], float)
        self.assertEqual(st["connection"]["state"], "operational")
        self.assertEqual(st["connection"]["port"], "Simulated")
        self.assertIn("QuillSim", st["connection"]["firmware"])
        for heater in ("hotend", "bed"):
            self.assertIsInstance(st["printer"]["temps"][heater]["actual"], float)
        self.assertEqual(set(st["printer"]["position"]), {"x", "y", "z", "e"})

    def test_start_page_and_page_files(self):
        r = self.relay.get("/")
        self.assertEqual(r.status, 200)
        self.assertTrue(r.headers["Content-Type"].startswith("text/html"))
        self.assertEqual(r.body, (WEB / "index.html").read_bytes())
        cases = [
            ("/src/commands.json", "application/json"),
            ("/src/help.json", "application/json"),
            ("/src/app.js", "text/javascript; charset=utf-8"),
            ("/src/style.css", "text/css; charset=utf-8"),
            ("/src/sample.gcode", "text/plain; charset=utf-8"),
        ]
        # The page's ES modules: the engine runs a module only when it comes as JavaScript.
        cases += [("/src/" + path.name, "text/javascript; charset=utf-8") for path in sorted((WEB / "src").glob("*.js"))]
        for path, ctype in cases:
            with self.subTest(path):
                r = self.relay.get(path)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.headers["Content-Type"], ctype)
                self.assertEqual(r.body, (WEB / path.lstrip("/")).read_bytes())

    def test_file_upload_list_download_rename_delete(self):
        data = b"G28\nG1 X10 Y10 F3000\n"
        r = self.relay.upload("cube.gcode", data)
        self.assertEqual(r.status, 201, r)
        self.assertEqual(r.json(), {"name": "cube.gcode", "size": len(data)})
        again = self.relay.upload("cube.gcode", b"G28\n")
        self.assertEqual(again.json()["name"], "cube (2).gcode")  # nothing is overwritten
        names = [f["name"] for f in self.relay.get("/api/files").json()["files"]]
        self.assertIn("cube.gcode", names)
        self.assertIn("cube (2).gcode", names)

        dl = self.relay.get("/api/files/cube.gcode")
        self.assertEqual(dl.status, 200)
        self.assertEqual(dl.body, data)
        self.assertTrue(dl.headers["Content-Disposition"].startswith("attachment;"))
        self.assertIn('filename="cube.gcode"', dl.headers["Content-Disposition"])

        ren = self.relay.post("/api/files/cube.gcode/rename", {"name": "block.gcode"})
        self.assertEqual(ren.status, 200, ren)
        self.assertEqual(ren.json()["name"], "block.gcode")
        self.assertEqual(self.relay.get("/api/files/cube.gcode").status, 404)
        self.assertEqual((self.relay.files / "block.gcode").read_bytes(), data)
        clash = self.relay.post("/api/files/block.gcode/rename", {"name": "cube (2).gcode"})
        self.assertEqual(clash.status, 409)
        self.assertEqual((self.relay.files / "cube (2).gcode").read_bytes(), b"G28\n")

        for name in ("block.gcode", "cube (2).gcode"):
            self.assertEqual(self.relay.request("DELETE", "/api/files/" + name.replace(" ", "%20")).status, 200)
        self.assertEqual(self.relay.request("DELETE", "/api/files/block.gcode").status, 404)
        names = [f["name"] for f in self.relay.get("/api/files").json()["files"]]
        self.assertNotIn("block.gcode", names)

    def test_print_streams_the_file_to_the_printer(self):
        self.relay.upload("short.gcode", b"; head\nG28\nM104 S60\nM109 S60\nG1 X20 Y5 F6000\nG1 Z2\nM107\n")
        r = self.relay.post("/api/job", {"action": "start", "file": "short.gcode"})
        self.assertEqual(r.status, 200, r)
        self.assertIn(r.json()["job"]["state"], ("printing", "finished"))
        st = self.relay.wait_job("finished", timeout=30)
        self.assertEqual(st["job"]["progress"], 1.0)
        self.assertEqual(st["job"]["lines"], 6)
        log = self.relay.stdout()
        # The simulated printer executed every line, in file order.
        executed = [l.split("executed: ", 1)[1] for l in log.splitlines() if "executed: " in l]
        sequence = [c for c in executed if c in ("G28", "M104 S60", "M109 S60", "G1 X20 Y5 F6000", "G1 Z2")]
        self.assertEqual(sequence[-5:], ["G28", "M104 S60", "M109 S60", "G1 X20 Y5 F6000", "G1 Z2"])
        wait_until(lambda: self.relay.status()["printer"]["position"]["x"] == 20.0, 10, what="position report")
        self.assertGreaterEqual(self.relay.status()["printer"]["temps"]["hotend"]["actual"], 55.0)

    def test_pause_resume_cancel(self):
        self.relay.upload("long.gcode", moves_gcode(400))
        self.assertEqual(self.relay.post("/api/job", {"action": "start", "file": "long.gcode"}).status, 200)
        busy = self.relay.post("/api/job", {"action": "start", "file": "long.gcode"})
        self.assertEqual(busy.status, 409)
        self.assertEqual(self.relay.post("/api/printer/jog", {"x": 5}).status, 409)
        self.assertEqual(self.relay.request("DELETE", "/api/files/long.gcode").status, 409)

        self.assertEqual(self.relay.post("/api/job", {"action": "pause"}).status, 200)
        self.assertEqual(self.relay.status()["job"]["state"], "paused")
        self.assertEqual(self.relay.post("/api/job", {"action": "pause"}).status, 409)
        sent = self.relay.status()["job"]["lines"]
        wait_until(lambda: self.relay.get("/api/status").json()["job"]["lines"] == sent, 2,
                   what="no lines while paused")

        self.assertEqual(self.relay.post("/api/job", {"action": "resume"}).status, 200)
        wait_until(lambda: self.relay.status()["job"]["lines"] > sent, 10, what="lines after resume")

        r = self.relay.post("/api/job", {"action": "cancel"})
        self.assertEqual(r.status, 200)
        self.assertEqual(r.json()["job"]["state"], "cancelled")
        self.assertLess(r.json()["job"]["progress"], 1.0)
        self.assertEqual(self.relay.post("/api/job", {"action": "resume"}).status, 409)
        # Cancelling switches the heaters, fan and motors off.
        wait_until(lambda: "executed: M84" in self.relay.stdout().split("print cancelled")[-1], 10,
                   what="safety commands after cancel")
        tail = self.relay.stdout().split("print cancelled")[-1]
        for command in ("M104 S0", "M140 S0", "M107", "M84"):
            self.assertIn("executed: " + command, tail)

    def test_temperature_jog_home_fan_motors(self):
        self.assertEqual(self.relay.post("/api/printer/temperature", {"heater": "bed", "target": 40}).status, 200)
        self.assertEqual(self.relay.status()["printer"]["temps"]["bed"]["target"], 40.0)
        wait_until(lambda: self.relay.status()["printer"]["temps"]["bed"]["actual"] > 30, 15, what="bed warming")
        self.relay.post("/api/printer/temperature", {"heater": "bed", "target": 0})

        self.assertEqual(self.relay.post("/api/printer/home", {"axes": "xyz"}).status, 200)
        self.assertEqual(self.relay.post("/api/printer/jog", {"x": 12.5, "y": -0, "z": 3}).status, 200)
        wait_until(lambda: self.relay.status()["printer"]["position"]["x"] == 12.5, 10, what="jog")
        self.assertEqual(self.relay.status()["printer"]["position"]["z"], 3.0)

        self.assertEqual(self.relay.post("/api/printer/fan", {"speed": 50}).status, 200)
        self.assertEqual(self.relay.status()["printer"]["fan"], 50)
        self.assertTrue(self.relay.status()["printer"]["motors"])
        self.assertEqual(self.relay.post("/api/printer/motors-off").status, 200)
        self.assertFalse(self.relay.status()["printer"]["motors"])
        self.relay.post("/api/printer/fan", {"speed": 0})

    def test_console_sends_raw_commands_and_shows_answers(self):
        last = self.relay.get("/api/console").json()["last"]
        r = self.relay.post("/api/console", {"command": "M115"})
        self.assertEqual(r.status, 200)

        def answered():
            lines = self.relay.get("/api/console?after=%d" % last).json()["lines"]
            return [l for l in lines if l["dir"] == "recv" and l["text"].startswith("FIRMWARE_NAME:")]
        wait_until(answered, 10, what="firmware answer in the console")
        refused = ["N5 M105", "N 5 M84", "n-1 M84", "M105*12", "M110 N3", "M 110", "G1 X1\nM84", "",
                   "M117 " + "x" * 100]
        for command in refused:
            with self.subTest(command=command):
                self.assertEqual(self.relay.post("/api/console", {"command": command}).status, 400)

    def test_live_updates_stream(self):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.relay.port, timeout=10)
        try:
            conn.request("GET", "/api/events")
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.headers["Content-Type"], "text/event-stream")
            event = None
            while True:
                line = resp.fp.readline().decode("utf-8").rstrip("\n")
                if line.startswith("event: "):
                    event = line[7:]
                elif line.startswith("data: ") and event == "status":
                    st = json.loads(line[6:])
                    break
            self.assertIn("job", st)
            self.assertIn("state", st["job"])
        finally:
            conn.close()

    def test_disconnect_and_reconnect(self):
        r = self.relay.post("/api/connection", {"action": "disconnect"})
        self.assertEqual(r.status, 200)
        self.assertEqual(self.relay.status()["connection"]["state"], "disconnected")
        self.assertEqual(self.relay.post("/api/printer/fan", {"speed": 10}).status, 409)
        self.assertEqual(self.relay.post("/api/connection", {"action": "connect", "port": "COM9"}).status, 404)
        r = self.relay.post("/api/connection", {"action": "connect", "port": "Simulated"})
        self.assertEqual(r.status, 200, r)
        self.assertEqual(self.relay.status()["connection"]["state"], "operational")
        ports = self.relay.get("/api/connection").json()["ports"]
        self.assertEqual([p["name"] for p in ports], ["Simulated"])  # --only-fake: no real devices
        self.assertEqual(self.relay.post("/api/printer/fan", {"speed": 0}).status, 200)
        # A wrong port name leaves the connected printer alone.
        self.assertEqual(self.relay.post("/api/connection", {"action": "connect", "port": "COM9"}).status, 404)
        self.assertEqual(self.relay.status()["connection"]["state"], "operational")
        self.assertNotIn("disconnected from", self.relay.stdout().split("connected to Simulated")[-1])

    def test_a_download_that_shrinks_while_it_is_sent_ends_at_once(self):
        path = self.relay.files / "shrinks.gcode"
        with open(path, "wb") as f:
            f.truncate(64 * 1024 * 1024)  # sparse: far more than the socket buffers hold
        port = self.relay.port
        # The socket's time-out is well below the relay's 60 s idle time: reaching
        # it means the relay kept the connection open after the file ran out.
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(b"GET /api/files/shrinks.gcode HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
            data = b""
            while b"\r\n\r\n" not in data:
                data += s.recv(65536)
            os.truncate(path, 1000)
            received = len(data.split(b"\r\n\r\n", 1)[1])
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                received += len(chunk)
        self.assertIn(b"Content-Length: %d" % (64 * 1024 * 1024), data)
        self.assertLess(received, 64 * 1024 * 1024)

    def test_a_second_start_during_a_print_is_refused_before_its_file_is_read(self):
        self.relay.upload("first.gcode", moves_gcode(400))
        # Would be refused as unprintable (422) if it were read first.
        self.relay.upload("second.gcode", b"M117 " + b"x" * 200 + b"\n")
        self.assertEqual(self.relay.post("/api/job", {"action": "start", "file": "first.gcode"}).status, 200)
        try:
            r = self.relay.post("/api/job", {"action": "start", "file": "second.gcode"})
            self.assertEqual(r.status, 409, r)
            self.assertIn("already running", r.json()["error"])
            self.assertEqual(self.relay.status()["job"]["file"], "first.gcode")
        finally:
            self.relay.post("/api/job", {"action": "cancel"})


if __name__ == "__main__":
    unittest.main()
