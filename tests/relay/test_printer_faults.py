"""A misbehaving printer, played by the simulator's fault switches, against the
relay program: each fault ends in a clear job state, with the printer made
safe where it may still listen, and nothing of the file replayed or lost."""

import re
import unittest

from relay_harness import RelayProcess, moves_gcode, wait_until

SAFETY = ["M104 S0", "M140 S0", "M107", "M84"]


def executed(relay):
    return re.findall(r"simulator \S+ executed: (.*)", relay.stdout())


def unanswered(relay):
    return re.findall(r"simulator \S+ received unanswered: (.*)", relay.stdout())


class PrinterFaultTest(unittest.TestCase):

    # fault switches, relay options, file -> job state, words in its message,
    # and a check of what the printer received.
    CASES = [
        ("a line the printer cannot take is asked for again and again",
         ["line_buffer=40"], [], b"G28\nG1 X100.123 Y100.456 Z10.789 E1.23456 F3000 ; fits the relay's buffer, not the board's\n" * 3,
         "error", "asked for line",
         lambda t, ex, un: t.assertEqual([c for c in ex if c in SAFETY][-4:], SAFETY)),
        ("the board resets in the middle of the print",
         ["reset_at_line=30"], [], moves_gcode(200, feed=30000),
         "error", "restarted",
         lambda t, ex, un: t.assertEqual(ex.count("G28"), 1, "nothing of the file is replayed")),
        ("an ok is lost while temperature reports go on",
         ["drop_ok_at_line=25", "report_every=0.1"], ["--answer-timeout", "1"], moves_gcode(60, feed=30000),
         "finished", "",
         lambda t, ex, un: t.assertEqual(len([c for c in ex if c.startswith("G1 X")]), 60)),
        ("the printer falls silent",
         ["mute_at_line=30"], ["--answer-timeout", "0.5"], moves_gcode(200, feed=30000),
         "error", "stopped answering",
         lambda t, ex, un: t.assertEqual([c for c in un if c in SAFETY], SAFETY)),
        ("garbage on the line",
         ["garbage_every=3"], [], moves_gcode(40, feed=30000),
         "finished", "",
         lambda t, ex, un: t.assertEqual(len([c for c in ex if c.startswith("G1 X")]), 40)),
    ]

    def test_faults(self):
        for name, faults, options, gcode, state, words, check in self.CASES:
            with self.subTest(name):
                args = list(options)
                for fault in faults:
                    args += ["--sim-fault", fault]
                relay = RelayProcess(*args)
                self.addCleanup(relay.close)
                relay.wait_ready().wait_connected()
                self.assertEqual(relay.upload("job.gcode", gcode).status, 201)
                r = relay.post("/api/job", {"action": "start", "file": "job.gcode"})
                self.assertEqual(r.status, 200, r)
                final = relay.wait_job(state, timeout=40)
                self.assertIn(words, final["job"]["message"])

                def printer_side_done():
                    try:
                        check(self, executed(relay), unanswered(relay))
                        return True
                    except AssertionError:
                        return False
                # The simulator runs in its own thread: give it time to read,
                # then check once more for a readable failure.
                try:
                    wait_until(printer_side_done, 10)
                except AssertionError:
                    pass
                check(self, executed(relay), unanswered(relay))
                self.assertEqual(relay.stop(), 0)

    def test_lines_too_long_for_the_printer_are_refused_at_the_start(self):
        relay = RelayProcess("--line-buffer", "40")
        self.addCleanup(relay.close)
        relay.wait_ready().wait_connected()
        cases = [
            ("lf.gcode", b"G28\nG1 X1\nG1 X1 Y2 Z3 E4 F3000 ; comment does not count\nM117 " + b"x" * 40 + b"\n", 4),
            ("crlf.gcode", b"G28\r\nG1 X1\r\nM117 " + b"x" * 40 + b"\r\n", 3),
            ("cr.gcode", b"G28\rG1 X1\rG1 X2\rM117 " + b"x" * 40 + b"\r", 4),
        ]
        for name, data, line in cases:
            with self.subTest(name):
                relay.upload(name, data)
                r = relay.post("/api/job", {"action": "start", "file": name})
                self.assertEqual(r.status, 422, r)
                self.assertIn("line %d is" % line, r.json()["error"])
                self.assertEqual(relay.status()["job"]["state"], "idle")

    def test_any_line_ending_prints_each_line_once(self):
        relay = RelayProcess()
        self.addCleanup(relay.close)
        relay.wait_ready().wait_connected()
        for ending in (b"\n", b"\r\n", b"\r"):
            with self.subTest(ending=ending):
                before = len(executed(relay))
                data = ending.join(b"G1 X%d F30000" % i for i in range(1, 6)) + ending
                relay.upload("e.gcode", data)
                relay.post("/api/job", {"action": "start", "file": "e.gcode"})
                relay.wait_job("finished")
                ran = [c for c in executed(relay)[before:] if c.startswith("G1 X")]
                self.assertEqual(ran, ["G1 X%d F30000" % i for i in range(1, 6)])
                relay.request("DELETE", "/api/files/e.gcode")


if __name__ == "__main__":
    unittest.main()
