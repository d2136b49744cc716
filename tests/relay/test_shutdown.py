"""How the relay program ends: signals make the printer safe and exit 0;
failures exit non-zero with a readable message."""

import signal
import socket
import unittest

from relay_harness import RelayProcess, moves_gcode, wait_until

SAFETY = ["M104 S0", "M140 S0", "M107", "M84"]


class ShutdownTest(unittest.TestCase):

    def start(self, *extra, **kw):
        relay = RelayProcess(*extra, **kw)
        self.addCleanup(relay.close)
        return relay.wait_ready()

    def test_signal_during_a_print_cancels_it_and_makes_the_printer_safe(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR2, signal.SIGALRM):
            with self.subTest(signal=sig.name):
                relay = self.start().wait_connected()
                relay.upload("long.gcode", moves_gcode(500))
                relay.post("/api/printer/temperature", {"heater": "hotend", "target": 200})
                relay.post("/api/printer/fan", {"speed": 100})
                self.assertEqual(relay.post("/api/job", {"action": "start", "file": "long.gcode"}).status, 200)
                relay.wait_job("printing")

                self.assertEqual(relay.stop(sig), 0)
                out = relay.stdout()
                self.assertIn("received %s" % sig.name, out)
                self.assertIn("cancelling the print of long.gcode", out)
                self.assertIn("sent M104 S0 (hotend off), M140 S0 (bed off), M107 (fan off), M84 (motors off)", out)
                # The simulated printer really got them, after the cancel.
                after = out.split("cancelling the print")[1]
                executed = [l.split("executed: ", 1)[1] for l in after.splitlines() if "executed: " in l]
                self.assertEqual([c for c in executed if c in SAFETY], SAFETY)
                # Nothing of the print reaches the printer once the stop began.
                first = executed.index("M108")
                self.assertEqual(executed[first:], ["M108"] + SAFETY)
                self.assertIn("relay stopped", out)
                self.assertEqual(relay.stderr(), "")

    def test_signal_during_a_heating_wait_breaks_the_wait(self):
        relay = self.start(sim_speed=1).wait_connected()
        relay.upload("hot.gcode", b"M109 S250\nG1 X10 F3000\n")
        self.assertEqual(relay.post("/api/job", {"action": "start", "file": "hot.gcode"}).status, 200)
        wait_until(lambda: "executed: M109 S250" in relay.stdout(), 10, what="heating wait")
        self.assertEqual(relay.stop(signal.SIGTERM), 0)
        out = relay.stdout()
        self.assertIn("printer acknowledged 4 of 4", out)
        self.assertNotIn("executed: G1 X10", out)

    def test_a_printer_that_stopped_reading_does_not_hold_the_stop(self):
        relay = self.start("--sim-fault", "stop_reading_at_line=8").wait_connected()
        relay.upload("long.gcode", moves_gcode(100))
        relay.post("/api/job", {"action": "start", "file": "long.gcode"})
        relay.wait_job("printing", "error")
        self.assertEqual(relay.stop(signal.SIGTERM, timeout=10), 0)
        self.assertIn("relay stopped", relay.stdout())

    def test_signal_while_idle_still_switches_everything_off(self):
        relay = self.start().wait_connected()
        self.assertEqual(relay.stop(signal.SIGTERM), 0)
        out = relay.stdout()
        self.assertNotIn("cancelling", out)
        self.assertIn("printer acknowledged 4 of 4", out)

    def test_signal_without_a_printer(self):
        relay = self.start(fake=False)
        self.assertEqual(relay.status()["connection"]["state"], "disconnected")
        self.assertEqual(relay.stop(signal.SIGTERM), 0)
        self.assertIn("no printer connected, nothing to switch off", relay.stdout())

    def test_port_in_use_is_a_readable_failure(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            relay = RelayProcess(port=holder.getsockname()[1])
            self.addCleanup(relay.close)
            code = relay.proc.wait(15)
        self.assertNotEqual(code, 0)
        err = relay.stderr()
        self.assertIn("cannot listen on 127.0.0.1:%d" % relay.port, err)
        self.assertIn("already in use", err)
        self.assertNotIn("Traceback", err)

    def test_bad_command_line_is_refused(self):
        cases = [("--port", "0"), ("--port", "http"), ("--max-upload", "0"), ("--frobnicate",)]
        for extra in cases:
            with self.subTest(args=extra):
                relay = RelayProcess(*extra)
                self.addCleanup(relay.close)
                self.assertEqual(relay.proc.wait(15), 2)
                self.assertIn("quill_relay.py: error:", relay.stderr())

    def test_refuses_connections_until_it_listens_and_frees_the_port_after(self):
        relay = self.start()
        port = relay.port
        self.assertEqual(relay.stop(signal.SIGTERM), 0)
        with socket.socket() as probe:
            with self.assertRaises(ConnectionRefusedError):
                probe.connect(("127.0.0.1", port))
        # The same port can be taken again straight away.
        again = RelayProcess(port=port)
        self.addCleanup(again.close)
        again.wait_ready()
        self.assertEqual(again.stop(), 0)


if __name__ == "__main__":
    unittest.main()
