"""The printer line protocol: the simulated firmware on its pseudo-terminal,
and the relay's serial link against the simulator and against a scripted
printer played by the test on the far side of a real pty."""

import os
import select
import termios
import threading
import time
import tty
import unittest

from relay_harness import load_relay_module, wait_until

relay = load_relay_module()


class LineReader:
    """Reads protocol lines from a file descriptor with a deadline."""

    def __init__(self, fd):
        self.fd = fd
        self.buf = b""

    def line(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no line within %s s (have %r)" % (timeout, self.buf))
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                self.buf += os.read(self.fd, 4096)
        raw, self.buf = self.buf.split(b"\n", 1)
        return raw.decode("ascii", "replace").strip()

    def until(self, predicate, timeout=5.0):
        """Lines up to and including the first one that satisfies predicate."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            line = self.line(max(0.01, deadline - time.monotonic()))
            seen.append(line)
            if predicate(line):
                return seen


def open_raw(device):
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    return fd


class SimulatedFirmwareTest(unittest.TestCase):
    """Talks to the simulator exactly as a host program would."""

    def setUp(self):
        self.sim = relay.simulator.FirmwareSimulator("Bench", speed=200).start()
        self.fd = open_raw(self.sim.device)
        self.rx = LineReader(self.fd)

    def tearDown(self):
        os.close(self.fd)
        self.sim.close()

    def send(self, text):
        os.write(self.fd, (text + "\n").encode("ascii"))

    def send_numbered(self, number, command):
        self.send(relay.gcode.frame_line(number, command))

    def test_boots_on_first_contact_and_acknowledges_a_good_line(self):
        self.send_numbered(1, "M105")
        lines = self.rx.until(lambda l: l.startswith("ok"))
        self.assertEqual(lines[0], "start")
        self.assertRegex(lines[-1], r"^ok T:\d+\.\d+ /0\.00 B:\d+\.\d+ /0\.00")

    def test_framing_errors_ask_for_the_same_line_again(self):
        good = relay.gcode.frame_line(1, "G92 X5")
        cases = [
            ("checksum mismatch", good[:-1] + str((int(good[-1]) + 1) % 10)),
            ("No Checksum with line number", "N1 G92 X5"),
            ("Line Number is not Last Line Number+1", relay.gcode.frame_line(3, "G92 X5")),
        ]
        self.send("M105")  # boot the board first
        self.rx.until(lambda l: l.startswith("ok"))
        for expected, wire in cases:
            with self.subTest(expected):
                self.send(wire)
                lines = self.rx.until(lambda l: l == "ok")
                self.assertEqual(lines, ["Error:%s, Last Line: 0" % expected, "Resend: 1", "ok"])
        self.assertNotIn("G92 X5", self.sim.executed)
        self.send(good)
        self.assertEqual(self.rx.until(lambda l: l == "ok"), ["ok"])
        self.assertEqual(self.sim.executed[-1], "G92 X5")
        self.assertEqual(self.sim.pos["X"], 5.0)

    def test_m110_sets_the_line_number(self):
        self.send_numbered(0, "M110 N41")
        self.rx.until(lambda l: l == "ok")
        self.send_numbered(42, "M114")
        lines = self.rx.until(lambda l: l == "ok")
        self.assertTrue(lines[0].startswith("X:0.00 Y:0.00 Z:0.00"), lines)

    def test_unknown_command_and_cold_extrusion(self):
        self.send("M9999")
        self.assertIn('echo:Unknown command: "M9999"', self.rx.until(lambda l: l == "ok"))
        self.send("G1 E5 F300")
        self.assertIn("echo: cold extrusion prevented", self.rx.until(lambda l: l == "ok"))
        self.assertEqual(self.sim.pos["E"], 0.0)

    def test_heating_wait_reports_temperatures_until_reached(self):
        self.send("M109 S60")
        lines = self.rx.until(lambda l: l == "ok", timeout=20)
        reports = [l for l in lines if l.startswith("T:")]
        self.assertTrue(reports, lines)
        self.assertTrue(all("/60.00" in r for r in reports))
        self.assertGreaterEqual(self.sim.hotend, 59.0)

    def test_long_commands_send_busy_keepalives(self):
        sim = relay.simulator.FirmwareSimulator("Slow", speed=1).start()
        fd = open_raw(sim.device)
        try:
            os.write(fd, b"G4 S2\n")
            lines = LineReader(fd).until(lambda l: l == "ok", timeout=10)
            self.assertIn("echo:busy: processing", lines)
        finally:
            os.close(fd)
            sim.close()

    def test_closing_the_port_resets_the_board(self):
        self.send_numbered(1, "M104 S50")
        self.rx.until(lambda l: l == "ok")
        os.close(self.fd)
        time.sleep(0.3)  # the simulator notices the hang-up while polling
        self.fd = open_raw(self.sim.device)
        self.rx = LineReader(self.fd)
        self.send_numbered(1, "M105")
        lines = self.rx.until(lambda l: l.startswith("ok"))
        self.assertEqual(lines[0], "start")
        self.assertIn("/0.00", lines[-1])  # heater target forgotten on reset


class ScriptedPrinter:
    """The far side of a pty, played line by line by a test."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.device = os.ttyname(self.slave)
        self.rx = LineReader(self.master)

    def say(self, *lines):
        os.write(self.master, "".join(l + "\n" for l in lines).encode("ascii"))

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class SerialLinkTest(unittest.TestCase):

    def make_link(self, device, **kw):
        self.lines = []
        self.fatal = []
        self.sent = []
        self.fatal_event = threading.Event()

        def on_fatal(message):
            self.fatal.append(message)
            self.fatal_event.set()

        link = relay.link.SerialLink(device, self.lines.append, on_fatal, on_sent=self.sent.append,
                                exclusive=False, **kw)
        self.addCleanup(link.close)
        return link

    def scripted(self):
        peer = ScriptedPrinter()
        self.addCleanup(peer.close)
        return peer

    def handshake(self, peer, link):
        opener = threading.Thread(target=link.open, kwargs={"handshake_timeout": 5})
        opener.start()
        self.assertEqual(peer.rx.line(), relay.gcode.frame_line(0, "M110 N0"))
        peer.say("ok")
        opener.join(5)
        self.assertTrue(link.handshake_ok.is_set())

    def test_resend_request_repeats_the_failed_line(self):
        peer = self.scripted()
        link = self.make_link(peer.device)
        self.handshake(peer, link)
        link.send("G28")
        first = peer.rx.line()
        self.assertEqual(first, relay.gcode.frame_line(1, "G28"))
        peer.say("Error:checksum mismatch, Last Line: 0", "Resend: 1", "ok")
        self.assertEqual(peer.rx.line(), first)
        peer.say("ok")
        link.send("M105")
        self.assertEqual(peer.rx.line(), relay.gcode.frame_line(2, "M105"))
        peer.say("ok T:20.0 /0.0 B:20.0 /0.0")
        wait_until(link.is_idle, 5, what="idle link")
        self.assertIn("G28 (resend of line 1)", self.sent)
        self.assertEqual(link.resends, 1)

    def test_resend_of_an_earlier_line_replays_everything_after_it(self):
        peer = self.scripted()
        link = self.make_link(peer.device)
        self.handshake(peer, link)
        for c in ("G92 X1", "G92 X2", "G92 X3"):
            link.send(c)
            peer.rx.line()
            peer.say("ok")
        wait_until(link.is_idle, 5, what="idle link")
        link.send("G92 X4")
        self.assertEqual(peer.rx.line(), relay.gcode.frame_line(4, "G92 X4"))
        peer.say("Error:Line Number is not Last Line Number+1, Last Line: 1", "Resend: 2", "ok")
        replay = []
        for _ in range(3):
            replay.append(peer.rx.line())
            peer.say("ok")
        self.assertEqual(replay, [relay.gcode.frame_line(n, "G92 X%d" % n) for n in (2, 3, 4)])

    def test_a_pending_resend_holds_back_neither_heaters_nor_cancel(self):
        peer = self.scripted()
        link = self.make_link(peer.device)
        self.handshake(peer, link)
        link.send("G1 X1", urgent=False)
        self.assertEqual(peer.rx.line(), relay.gcode.frame_line(1, "G1 X1"))
        peer.say("Error:checksum mismatch, Last Line: 0", "Resend: 1", "ok")
        self.assertEqual(peer.rx.line(), relay.gcode.frame_line(1, "G1 X1"))
        link.send("M104 S0")
        peer.say("Error:checksum mismatch, Last Line: 0", "Resend: 1", "ok")
        # Unnumbered, so the printer takes it whatever line it waits for.
        self.assertEqual(peer.rx.line(), "M104 S0")
        link.drop_bulk()
        peer.say("ok")
        # The cancelled line is not sent again: numbering starts afresh.
        self.assertEqual(peer.rx.line(), relay.gcode.frame_line(1, "M110 N1"))
        peer.say("ok")
        link.send("M105")
        self.assertEqual(peer.rx.line(), relay.gcode.frame_line(2, "M105"))

    def test_a_line_written_as_the_device_goes_is_counted_before_the_failure(self):
        # The owner states the line a print stopped at from what it was told
        # went out; a pulled cable seen while that news is on its way must not
        # overtake it.
        peer = self.scripted()
        link = self.make_link(peer.device)
        self.handshake(peer, link)
        order = []
        writing = threading.Event()

        def slow_on_sent(text):
            writing.set()
            time.sleep(0.5)
            order.append("sent " + text)

        link.on_sent = slow_on_sent
        link.on_fatal = lambda message: (order.append("fatal"), self.fatal_event.set())
        link.send("G1 X1", urgent=False)
        self.assertTrue(writing.wait(5))
        peer.close()  # the device goes
        self.assertTrue(self.fatal_event.wait(5))
        self.assertEqual(order, ["sent G1 X1", "fatal"])

    def test_emergency_stop_passes_a_stuck_write(self):
        peer = self.scripted()
        link = self.make_link(peer.device)
        self.handshake(peer, link)
        with link.wire:  # a line write that does not finish
            self.assertTrue(link.emergency_stop())
        self.assertEqual([peer.rx.line(), peer.rx.line()], ["", "M112"])

    def test_link_survives_line_noise_against_the_simulator(self):
        sim = relay.simulator.FirmwareSimulator("Noisy", speed=200, noise_every=3).start()
        self.addCleanup(sim.close)
        link = self.make_link(sim.device)
        link.open(handshake_timeout=5)
        commands = ["G92 X%d" % i for i in range(1, 13)]
        for c in commands:
            link.send(c, urgent=False)
        wait_until(link.is_idle, 10, what="all lines acknowledged")
        self.assertGreaterEqual(link.resends, 3)
        executed = [c for c in sim.executed if c.startswith("G92")]
        self.assertEqual(executed, commands)  # each exactly once, in order
        self.assertEqual(sim.pos["X"], 12.0)
        self.assertEqual(self.fatal, [])

    def test_reopening_the_simulator_starts_a_clean_session(self):
        sim = relay.simulator.FirmwareSimulator("Reopen", speed=1).start()
        self.addCleanup(sim.close)
        first = self.make_link(sim.device)
        first.open(handshake_timeout=5)
        first.send("G4 S1")
        wait_until(lambda: "G4 S1" in sim.executed, 5, what="dwell started")
        # Lines left unread in the port when the host lets go of it.
        first.write_now(["G92 X1", "G92 X2"])
        first.close()
        second = self.make_link(sim.device)
        second.open(handshake_timeout=5)
        second.send("G92 X7")
        wait_until(second.is_idle, 5, what="idle link")
        time.sleep(0.3)
        self.assertEqual(self.fatal, [])
        self.assertEqual(sim.pos["X"], 7.0)
        self.assertFalse(second.closed)

    def test_silent_printer_ends_in_an_error(self):
        peer = self.scripted()
        link = self.make_link(peer.device, answer_timeout=0.2, retries=2)
        self.handshake(peer, link)
        link.send("G28")
        self.assertTrue(self.fatal_event.wait(10), "no error reported")
        self.assertIn("stopped answering", self.fatal[0])
        self.assertTrue(link.closed)
        with self.assertRaises(relay.link.LinkError):
            link.send("M105")

    def test_busy_messages_keep_a_slow_command_alive(self):
        peer = self.scripted()
        # Busy messages 0.15 s apart for 1.5 s, longer than the answer timeout: without them the
        # command would time out; the gap between two stays far below it on a loaded machine too.
        link = self.make_link(peer.device, answer_timeout=1.0, retries=0)
        self.handshake(peer, link)
        link.send("G29")
        peer.rx.line()
        for _ in range(10):
            time.sleep(0.15)
            peer.say("echo:busy: processing")
        peer.say("ok")
        wait_until(link.is_idle, 5, what="idle link")
        self.assertEqual(self.fatal, [])

    def test_a_port_that_takes_no_more_bytes_fails_the_write_in_time(self):
        peer = self.scripted()  # never reads
        link = self.make_link(peer.device)
        self.handshake(peer, link)
        for _ in range(200):
            if not link.write_raw("G4 ; " + "x" * 4000):
                break
        else:
            self.fail("the port never filled up")
        self.assertEqual(link.write_error, "the printer does not take data")

    def test_firmware_halt_and_vanished_device_are_fatal(self):
        cases = [
            ("halt", lambda peer: peer.say("Error:Printer halted. kill() called!"), "the printer reported"),
            ("unplugged", lambda peer: os.close(peer.master), "lost the link"),
        ]
        for name, act, expected in cases:
            with self.subTest(name):
                peer = self.scripted()
                link = self.make_link(peer.device)
                self.handshake(peer, link)
                act(peer)
                self.assertTrue(self.fatal_event.wait(5), "no error reported")
                self.assertIn(expected, self.fatal[0])
                self.assertTrue(link.closed)

    def test_handshake_gives_up_on_a_mute_port(self):
        peer = self.scripted()
        link = self.make_link(peer.device)
        with self.assertRaises(relay.link.LinkError) as caught:
            link.open(handshake_timeout=0.5)
        self.assertIn("no answer", str(caught.exception))
        self.assertTrue(link.closed)

    def test_missing_device_is_a_clear_error(self):
        link = self.make_link("/dev/ttyACM-quillmar-missing")
        with self.assertRaises(relay.link.LinkError) as caught:
            link.open(handshake_timeout=0.5)
        self.assertIn("cannot open", str(caught.exception))


class HelperTest(unittest.TestCase):

    def test_checksum_and_framing(self):
        # Marlin's checksum is the XOR of every byte before the '*'.
        self.assertEqual(relay.gcode.frame_line(0, "M110 N0"), "N0 M110 N0*125")
        self.assertEqual(relay.gcode.checksum("N1 G28"), ord("N") ^ ord("1") ^ ord(" ") ^ ord("G") ^ ord("2") ^ ord("8"))

    def test_temperature_reports(self):
        cases = [
            ("ok T:20.5 /200.0 B:60.1 /60.0 @:0 B@:0", {"hotend": (20.5, 200.0), "bed": (60.1, 60.0)}),
            (" T:190.00 /200.00 B:59.00 /60.00 @:127 B@:0 W:?", {"hotend": (190.0, 200.0), "bed": (59.0, 60.0)}),
            ("ok T0:210 /210 T1:20 /0 B:70 /70", {"hotend": (210.0, 210.0), "bed": (70.0, 70.0)}),
            ("T:25.3 E:0 W:?", {"hotend": (25.3, None)}),
            ("echo:busy: processing", {}),
        ]
        for line, expected in cases:
            with self.subTest(line):
                self.assertEqual(relay.gcode.parse_temperatures(line), expected)

    def test_file_lines_lose_comments_numbers_and_checksums(self):
        cases = [
            ("G1 X10 ; travel\n", "G1 X10"),
            ("; only a comment\n", ""),
            ("N12 G28*33\n", "G28"),
            ("G1 (inline) X5\r\n", "G1  X5"),
            ("   \n", ""),
        ]
        for raw, expected in cases:
            with self.subTest(raw):
                self.assertEqual(relay.gcode.strip_gcode_line(raw), expected)

    def test_file_names_are_flattened(self):
        cases = [
            ("../../etc/passwd.gcode", "passwd.gcode"),
            ("..\\..\\boot.ini.gcode", "boot.ini.gcode"),
            (".hidden.gcode", "hidden.gcode"),
            (". .hidden.gcode", "hidden.gcode"),
            (" . . x.gcode", "x.gcode"),
            ("cube<script>.gcode", "cube_script_.gcode"),
            ("Würfel 20mm.gcode", "Würfel 20mm.gcode"),
            ("a\x00b.gcode", "a_b.gcode"),
            ("..", None),
            ("/", None),
            ("", None),
            (42, None),
        ]
        for raw, expected in cases:
            with self.subTest(raw=raw):
                self.assertEqual(relay.files.clean_file_name(raw), expected)
        # The limit is in bytes: 66 three-byte letters are too long, 194 ASCII ones are not.
        self.assertEqual(relay.files.clean_file_name("x" * 194 + ".gcode"), "x" * 194 + ".gcode")
        for raw in ("x" * 195 + ".gcode", "\u5b57" * 66 + ".gcode"):
            with self.subTest(raw=raw[:10]), self.assertRaises(relay.files.NameTooLong):
                relay.files.clean_file_name(raw)


if __name__ == "__main__":
    unittest.main()
