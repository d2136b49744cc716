"""A misbehaving printer, played by the simulator's fault switches, and a
careless user, against the relay program: each situation ends in a clear job
state, with the printer made safe where it may still listen, and nothing of
the file replayed or lost."""

import collections
import re
import signal
import unittest

from relay_harness import RelayProcess, moves_gcode, wait_until

SAFETY = ["M104 S0", "M140 S0", "M107", "M84"]


def executed(relay):
    return re.findall(r"simulator \S+ executed: (.*)", relay.stdout())


def unanswered(relay):
    return re.findall(r"simulator \S+ received unanswered: (.*)", relay.stdout())


def printer_side(check):
    """A check of what the printer executed and what it received unanswered."""
    return lambda t, relay: check(t, executed(relay), unanswered(relay))


def made_safe_last(t, ex):
    """The heating wait is broken, then everything is switched off, in order,
    and nothing runs after it."""
    first = len(ex) - ex[::-1].index("M108") - 1
    t.assertEqual(ex[first:], ["M108"] + SAFETY)


def console_text(relay):
    return "\n".join(line["text"] for line in relay.get("/api/console").json()["lines"])


def every_move_ran(count):
    return printer_side(lambda t, ex, un: t.assertEqual(len([c for c in ex if c.startswith("G1 X")]), count))


def after_lines(relay, count):
    wait_until(lambda: relay.status()["job"]["lines"] > count, 30, what="%d lines printed" % count)


# -- the user during a print

def disconnect(t, relay):
    after_lines(relay, 10)
    r = relay.post("/api/connection", {"action": "disconnect"})
    t.assertEqual(r.status, 200, r)
    t.assertEqual(r.json()["connection"]["state"], "disconnected")


def disconnected_safely(t, relay):
    made_safe_last(t, executed(relay))
    # The page shows what the printer was last told.
    t.assertEqual(relay.status()["printer"]["temps"]["hotend"]["target"], 0.0)


def cancel_behind_a_console_queue(t, relay):
    after_lines(relay, 3)
    for _ in range(5):
        t.assertEqual(relay.post("/api/console", {"command": "G28"}).status, 200)
    t.assertEqual(relay.post("/api/job", {"action": "cancel"}).status, 200)


def cancelled_ahead_of_the_queue(t, relay):
    ex = executed(relay)
    made_safe_last(t, ex)
    # At most the homing already in the printer's hands ran; the rest was dropped.
    t.assertLessEqual(ex.count("G28"), 1)
    t.assertRegex(console_text(relay), r"cancel: [45] queued commands were discarded \(G28, G28, G28, G28")


def stop_by(sig):
    def act(t, relay):
        after_lines(relay, 10)
        t.assertEqual(relay.stop(sig), 0)
    return act


def stopped_safely(sig):
    def check(t, relay):
        out = relay.stdout()
        t.assertIn("received %s" % sig.name, out)
        t.assertIn("cancelling the print of job.gcode", out)
        made_safe_last(t, executed(relay))
        t.assertIn("relay stopped", out)
    return check


# -- changes while paused

# A print with every kind of state that pausing must keep: absolute moves,
# relative extrusion, one feed rate for all moves, heaters and fan.  It ends
# by asking where the head is, so the final position is the printer's own.
STATEFUL = ("\n".join(
    ["G28", "G90", "M83", "M109 S200", "M140 S60", "M106 S128", "G1 Z0.3 F600", "G92 E0", "G1 F1800"]
    + ["G1 X%d Y%d E0.1" % (10 + i % 50, 10 + i % 40) for i in range(150)]
    + ["G1 X77 Y66 E0.1", "M114"]) + "\n").encode()
STATEFUL_END = {"x": 77.0, "y": 66.0, "z": 0.3, "e": 15.1}


def as_the_file_left_it(t, relay):
    printer = relay.status()["printer"]
    t.assertEqual(printer["position"], STATEFUL_END)
    t.assertEqual(printer["temps"]["hotend"]["target"], 200.0)
    t.assertEqual(printer["temps"]["bed"]["target"], 60.0)
    t.assertEqual(printer["fan"], 50)


def put_back_before_the_file_goes_on(changed, restore):
    """``restore`` runs after the change made while paused and before the
    next line of the file, and the print ends as the file meant."""
    def check(t, relay):
        ex = executed(relay)
        last = len(ex) - ex[::-1].index(changed)  # the file may hold the same command
        following = [c for c in ex[last:] if c not in ("M105", "M114")]
        next_line = next(i for i, c in enumerate(following) if re.match(r"G1 X\d+ Y\d+ E0.1$", c))
        t.assertIn(restore, following[:next_line], following[:12])
        as_the_file_left_it(t, relay)
    return check


def paused(*changes, resume=200):
    """Pause, make the changes through the relay's API, resume."""
    def act(t, relay):
        after_lines(relay, 20)
        t.assertEqual(relay.post("/api/job", {"action": "pause"}).status, 200)
        for path, body in changes:
            r = relay.post(path, body)
            t.assertEqual(r.status, 200, r)
        r = relay.post("/api/job", {"action": "resume"})
        t.assertEqual(r.status, resume, r)
        if resume != 200:
            t.assertIn("lost the position", r.json()["error"])
            t.assertEqual(relay.status()["job"]["state"], "paused")
            t.assertEqual(relay.post("/api/job", {"action": "cancel"}).status, 200)
    return act


def console(command):
    return ("/api/console", {"command": command})


Case = collections.namedtuple("Case", "name faults options gcode state words check action sim_speed",
                              defaults=(None, 50))


class PrinterFaultTest(unittest.TestCase):

    # fault switches, relay options, file -> job state (None: the relay ends),
    # words in its message, a check of what the printer got; then what the
    # user does during the print, and the simulator's speed.
    CASES = [Case(*row[:6], printer_side(row[6])) for row in [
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
    ]] + [
        Case("a halt report echoed on request (M118 in the file) is not a halt",
             [], [], moves_gcode(30, feed=30000) + b"M118 Error: Printer halted. kill() called!\n"
             + b"G1 X1 Y1 F30000\n" * 10, "finished", "", every_move_ran(40)),
        Case("a halt report after which the printer goes on answering",
             ["stray_error_at_line=20"], [], moves_gcode(40, feed=30000), "finished", "", every_move_ran(40)),
        Case("a real firmware halt: the safety commands are still tried",
             ["halt_at_line=30"], [], moves_gcode(200, feed=30000), "error", "Thermal Runaway",
             printer_side(lambda t, ex, un: t.assertEqual(un[-5:], ["M108"] + SAFETY))),
        Case("the user disconnects in the middle of the print",
             [], [], moves_gcode(300, feed=3000), "cancelled", "disconnected",
             disconnected_safely, disconnect),
        Case("cancel while the console has homing commands queued",
             [], [], b"G90\n" + b"G1 X10 F300\nG1 X0 F300\n" * 50, "cancelled", "cancelled by the user",
             cancelled_ahead_of_the_queue, cancel_behind_a_console_queue, 5),
        Case("SIGUSR1 during a print", [], [], moves_gcode(500), None, "",
             stopped_safely(signal.SIGUSR1), stop_by(signal.SIGUSR1)),
        Case("paused: G91 typed in the console", [], [], STATEFUL, "finished", "",
             put_back_before_the_file_goes_on("G91", "G90"), paused(console("G91"))),
        Case("paused: M82 typed in the console", [], [], STATEFUL, "finished", "",
             put_back_before_the_file_goes_on("M82", "M83"), paused(console("M82"))),
        Case("paused: homed from the console", [], [], STATEFUL, "finished", "",
             put_back_before_the_file_goes_on("G28", "G0 Z0.3 F3000"), paused(console("G28"))),
        Case("paused: feed rate changed in the console", [], [], STATEFUL, "finished", "",
             put_back_before_the_file_goes_on("G1 F100", "G1 F1800"), paused(console("G1 F100"))),
        Case("paused: hotend lowered in the temperature field", [], [], STATEFUL, "finished", "",
             put_back_before_the_file_goes_on("M104 S180", "M109 S200"),
             paused(("/api/printer/temperature", {"heater": "hotend", "target": 180}))),
        Case("paused: bed switched off from the console", [], [], STATEFUL, "finished", "",
             put_back_before_the_file_goes_on("M140 S0", "M190 S60"), paused(console("M140 S0"))),
        Case("paused: fan switched off", [], [], STATEFUL, "finished", "",
             put_back_before_the_file_goes_on("M107", "M106 S128"), paused(("/api/printer/fan", {"speed": 0}))),
        Case("paused: jogged and extruded with the controls", [], [], STATEFUL, "finished", "",
             put_back_before_the_file_goes_on("G1 E5 F300", "G90"),
             paused(("/api/printer/jog", {"x": 20, "z": 5}), ("/api/printer/extrude", {"amount": 5}))),
        Case("paused: motors switched off, so the position is lost", [], [], STATEFUL, "cancelled",
             "cancelled by the user",
             printer_side(lambda t, ex, un: t.assertEqual(
                 [c for c in ex[ex.index("M84"):] if re.match(r"G1 X\d+ Y\d+ E0.1$", c)], [])),
             paused(("/api/printer/motors-off", None), resume=409)),
    ]

    def test_faults(self):
        for case in self.CASES:
            with self.subTest(case.name):
                args = list(case.options)
                for fault in case.faults:
                    args += ["--sim-fault", fault]
                relay = RelayProcess(*args, sim_speed=case.sim_speed)
                self.addCleanup(relay.close)
                relay.wait_ready().wait_connected()
                self.assertEqual(relay.upload("job.gcode", case.gcode).status, 201)
                r = relay.post("/api/job", {"action": "start", "file": "job.gcode"})
                self.assertEqual(r.status, 200, r)
                if case.action is not None:
                    case.action(self, relay)
                if case.state is not None:
                    final = relay.wait_job(case.state, timeout=40)
                    self.assertIn(case.words, final["job"]["message"])

                def printer_side_done():
                    try:
                        case.check(self, relay)
                        return True
                    except (AssertionError, ValueError, StopIteration):
                        return False
                # The simulator runs in its own thread: give it time to read,
                # then check once more for a readable failure.
                try:
                    wait_until(printer_side_done, 10)
                except AssertionError:
                    pass
                case.check(self, relay)
                self.assertEqual(relay.stop(), 0)
                self.assertNotIn("Traceback", relay.output())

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
