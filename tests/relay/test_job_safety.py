"""The emergency stop, and what pausing lets the user change, against the relay
program and its simulated printer."""

import re
import unittest

from relay_harness import RelayProcess, wait_until


def executed(relay):
    return re.findall(r"simulator \S+ executed: (.*)", relay.stdout())


class EmergencyStopTest(unittest.TestCase):

    def test_emergency_stop_interrupts_a_long_move(self):
        # A slow simulator: each move takes seconds of real time.
        for how, path, body in [
            ("button", "/api/printer/emergency-stop", None),
            ("console", "/api/console", {"command": "M 112"}),
            ("console", "/api/console", {"command": "m0112"}),
        ]:
            with self.subTest(how=how, body=body):
                relay = RelayProcess(sim_speed=1)
                self.addCleanup(relay.close)
                relay.wait_ready().wait_connected()
                relay.upload("slow.gcode", b"G1 X200 F600\nG1 X0 F600\nG1 X200 F600\n")
                relay.post("/api/job", {"action": "start", "file": "slow.gcode"})
                wait_until(lambda: "G1 X200 F600" in executed(relay), 10, what="the long move")
                r = relay.post(path, body, timeout=5)
                self.assertEqual(r.status, 200, r)
                self.assertEqual(r.json()["job"]["state"], "cancelled")
                self.assertEqual(r.json()["job"]["message"], "emergency stop")
                wait_until(lambda: "M112 (emergency parser)" in relay.stdout(), 5, what="M112 during the move")
                self.assertNotIn("G1 X0 F600", executed(relay))
                self.assertEqual(relay.stop(), 0)


class PauseRestoreTest(unittest.TestCase):

    def test_manual_actions_while_paused_are_undone_before_the_file_goes_on(self):
        relay = RelayProcess(sim_speed=20)
        self.addCleanup(relay.close)
        relay.wait_ready().wait_connected()
        relay.post("/api/printer/temperature", {"heater": "hotend", "target": 200})
        wait_until(lambda: relay.status()["printer"]["temps"]["hotend"]["actual"] >= 190, 20, what="hotend")
        lines = ["G28", "G90", "M83", "G1 Z0.3 F600"]
        lines += ["G1 X%d Y%d E0.5 F1800" % (10 + i, 20 + i) for i in range(200)]
        relay.upload("rel.gcode", ("\n".join(lines) + "\n").encode())
        relay.post("/api/job", {"action": "start", "file": "rel.gcode"})
        wait_until(lambda: relay.status()["job"]["lines"] > 30, 20, what="printing")
        self.assertEqual(relay.post("/api/job", {"action": "pause"}).status, 200)
        for path, body in [("/api/printer/jog", {"x": 50, "z": 10}),
                           ("/api/printer/extrude", {"amount": 5}),
                           ("/api/printer/home", {"axes": "xy"})]:
            r = relay.post(path, body)
            self.assertEqual(r.status, 200, r)
        wait_until(lambda: relay.status()["printer"]["position"]["x"] == 0.0, 20, what="homed while paused")
        self.assertEqual(relay.post("/api/job", {"action": "resume"}).status, 200)
        relay.wait_job("finished", timeout=60)

        ran = executed(relay)
        # After the last manual action, leaving out the relay's own reports.
        after = ran[len(ran) - ran[::-1].index("G28 X Y"):]
        after = [c for c in after if c not in ("M105", "M114")]
        restore = after[:7]
        self.assertEqual(restore[0], "G90")
        # The head goes back to where the print left it: up is kept until above it.
        self.assertRegex(restore[1], r"^G0 X\d+(\.\d+)? Y\d+(\.\d+)? F3000$")
        self.assertEqual(restore[2], "G0 Z0.3 F3000")
        self.assertRegex(restore[3], r"^G92 E\d+(\.\d+)?$")
        self.assertEqual(restore[4:7], ["G90", "M83", "G1 F1800"])
        # The file then goes on in relative extrusion: the next line's E is 0.5 more.
        following = after[7]
        self.assertRegex(following, r"^G1 X\d+ Y\d+ E0.5 F1800$")
        self.assertEqual(relay.stop(), 0)


if __name__ == "__main__":
    unittest.main()
