"""Real printer ports, played by pseudo-terminals in a folder of the test's own
with a stand-in firmware behind them: the port's speed, its permissions,
other programs holding it, a pulled cable, and the names ports go by."""

import grp
import json
import os
import pwd
import subprocess
import sys
import tempfile
import termios
import unittest
from pathlib import Path

from relay_harness import RelayProcess, moves_gcode, shared_tempdir, wait_until
from standin_firmware import BOTHER, Holder, StandInFirmware

BOARD = "usb-Stand_In_Printer_SN0001-if00"
AUTO_ORDER = [115200, 250000, 57600, 230400, 38400, 19200, 9600]
MM_FIX = "sudo systemctl disable --now ModemManager"


def as_root():
    return os.geteuid() == 0


class SerialTestCase(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="quill-serial-test-", dir=shared_tempdir())
        self.addCleanup(self.tmp.cleanup)
        self.root = Path(self.tmp.name)
        os.chmod(self.root, 0o755)
        self.rows = 0
        self.new_folders()

    def new_folders(self):
        """Device and lock folders of their own, for each row of a table."""
        self.rows += 1
        self.dev = self.root / ("dev%d" % self.rows)
        self.locks = self.root / ("lock%d" % self.rows)
        self.locks.mkdir()

    def board(self, *args, **kw):
        fw = StandInFirmware(self.dev, *args, **kw)
        self.addCleanup(fw.close)
        return fw

    def relay(self, **kw):
        relay = RelayProcess(fake=False, serial_dir=self.dev, lock_dir=self.locks, **kw)
        self.addCleanup(relay.close)
        return relay.wait_ready()

    def connect(self, relay, port, speed=None):
        body = {"action": "connect", "port": port}
        if speed is not None:
            body["speed"] = speed
        return relay.post("/api/connection", body, timeout=60)


class SpeedTest(SerialTestCase):

    # speed chosen, the board's speed -> the speeds the relay opened the port
    # at, and the speed bits the port was left with (None: no connection).
    CASES = [
        ("250000 has no termios constant: termios2 sets it", 250000, 250000, [250000], BOTHER),
        ("115200 by its constant", 115200, 115200, [115200], termios.B115200),
        ("57600 by its constant", 57600, 57600, [57600], termios.B57600),
        ("230400 by its constant", 230400, 230400, [230400], termios.B230400),
        ("Auto tries 115200 first", "auto", 115200, [115200], termios.B115200),
        ("Auto finds 250000 next", "auto", 250000, [115200, 250000], BOTHER),
        ("Auto goes on to 9600", "auto", 9600, AUTO_ORDER, termios.B9600),
        ("a speed the board does not run at", 115200, 250000, [115200], None),
        ("Auto, with the board at a speed it does not offer", "auto", 460800, AUTO_ORDER, None),
    ]

    def test_speeds(self):
        for name, choice, board_speed, opened, bits in self.CASES:
            with self.subTest(name):
                self.new_folders()
                fw = self.board(speed=board_speed)
                relay = self.relay()
                r = self.connect(relay, BOARD, choice)
                self.assertEqual(fw.opened_at, opened)
                conn = relay.status()["connection"]
                if bits is None:
                    self.assertEqual(r.status, 502, r)
                    self.assertEqual(conn["state"], "error")
                    if choice == "auto":
                        self.assertIn("at any speed (tried %s baud)" % ", ".join(map(str, AUTO_ORDER)),
                                      conn["message"])
                    else:
                        self.assertIn("garbled characters at 115200 baud", conn["message"])
                        self.assertIn("choose the printer's speed, or Auto", conn["message"])
                else:
                    self.assertEqual(r.status, 200, r)
                    self.assertEqual((conn["state"], conn["speed"], conn["auto"]),
                                     ("operational", board_speed, choice == "auto"))
                    self.assertEqual(fw.host_speed(), (bits, board_speed))
                    wait_until(lambda: "StandIn" in relay.status()["connection"]["firmware"], 10,
                               what="the firmware's name")
                self.assertEqual(relay.stop(), 0)
                fw.close()

    def test_speed_is_remembered_per_port_across_runs(self):
        fast = self.board("ttyACM0", speed=250000, by_id="usb-Fast_Board_A1-if00")
        slow = self.board("ttyUSB0", speed=57600, by_id="usb-Slow_Board_B2-if00-port0")
        state = self.root / "state"
        first = self.relay(state_dir=state)
        self.assertEqual(self.connect(first, "usb-Fast_Board_A1-if00", 250000).status, 200)
        self.assertEqual(self.connect(first, "usb-Slow_Board_B2-if00-port0", "auto").status, 200)
        self.assertEqual(first.stop(), 0)

        second = self.relay(state_dir=state)
        speeds = {p["name"]: p["speed"] for p in second.status()["connection"]["port_list"]}
        self.assertEqual(speeds, {"usb-Fast_Board_A1-if00": 250000, "usb-Slow_Board_B2-if00-port0": "auto"})
        before = len(slow.opened_at)
        self.assertEqual(self.connect(second, "usb-Slow_Board_B2-if00-port0").status, 200)
        # Auto starts with the speed this board answered at last time.
        self.assertEqual(slow.opened_at[before:], [57600])
        before = len(fast.opened_at)
        self.assertEqual(self.connect(second, "usb-Fast_Board_A1-if00").status, 200)
        self.assertEqual(fast.opened_at[before:], [250000])
        self.assertEqual(second.stop(), 0)

    def test_unreadable_speed_file_is_set_aside_not_lost(self):
        self.board(speed=115200)
        state = self.root / "state"
        state.mkdir()
        (state / "ports.json").write_text('{"ports": {"usb-Stand_In', "utf-8")
        relay = self.relay(state_dir=state)
        self.assertEqual(relay.status()["connection"]["port_list"][0]["speed"], "auto")
        self.assertEqual(self.connect(relay, BOARD, 115200).status, 200)
        self.assertEqual((state / "ports.json.unreadable").read_text("utf-8"), '{"ports": {"usb-Stand_In')
        self.assertEqual(json.loads((state / "ports.json").read_text("utf-8"))["ports"][BOARD]["speed"], 115200)
        self.assertEqual(relay.stop(), 0)

    def test_speeds_not_offered_are_refused(self):
        fw = self.board()
        relay = self.relay()
        for speed in (0, 12345, "250000x", True, -9600, [115200]):
            with self.subTest(speed=speed):
                r = self.connect(relay, BOARD, speed)
                self.assertEqual(r.status, 400, r)
                self.assertIn("speed must be auto or one of 250000, 115200", r.json()["error"])
        self.assertEqual(fw.opened_at, [])
        self.assertEqual(self.connect(relay, BOARD, "250000").status, 502)  # digits are a speed too
        self.assertEqual(fw.opened_at, [250000])


def member_outside_session():
    """A (user, group) the account database pairs, other than root's."""
    for group in grp.getgrall():
        for user in group.gr_mem:
            try:
                if pwd.getpwnam(user).pw_uid != 0 and group.gr_gid != 0:
                    return user, group.gr_name
            except KeyError:
                continue
    return None


@unittest.skipUnless(as_root(), "runs the relay as another account")
class PermissionTest(SerialTestCase):

    def test_a_port_the_account_may_not_open(self):
        pair = member_outside_session()
        cases = [
            ("the group that owns it is one the account is not in", "nobody", "dialout", 0o660,
             'Quillmar may not open {dev}: it belongs to the group "dialout", which your account is not in. '
             'Run: sudo usermod -aG dialout $USER, then log out and in again.',
             "sudo usermod -aG dialout $USER"),
            ("only its owner may open it", "nobody", "root", 0o600,
             'Quillmar may not open {dev}: it belongs to the user "root" and the group "root" (mode 0600), '
             'which give your account no right to read and write it (Permission denied).', None),
        ]
        if pair is not None:
            cases.append(
                ("the account was put in the group after it logged in", pair[0], pair[1], 0o660,
                 'Quillmar may not open {dev}: it belongs to the group "%s", to which your account was added '
                 'after you logged in. Log out and in again (or restart the computer).' % pair[1], None))
        for name, user, group, mode, message, command in cases:
            with self.subTest(name):
                self.new_folders()
                fw = self.board()
                fw.restrict(group, mode)
                relay = self.relay(user=user)
                r = self.connect(relay, BOARD, 115200)
                self.assertEqual(r.status, 403, r)
                expected = message.format(dev=fw.device)
                self.assertEqual(r.json()["error"], expected)
                conn = relay.status()["connection"]
                self.assertEqual((conn["state"], conn["message"], conn["command"]), ("error", expected, command))
                self.assertEqual(fw.opened_at, [])
                self.assertEqual(relay.stop(), 0)
                fw.close()
        if pair is None:
            self.skipTest("no account here is listed in a group it lacks in its session")


@unittest.skipUnless(as_root(), "runs the relay as another account and reads every process")
class BusyTest(SerialTestCase):

    def test_ports_other_programs_hold(self):
        # who holds it (program name, exclusive open, or only a lock file),
        # the relay's account -> the message, and the command offered.
        cases = [
            ("another host program has it open", "otherhost", "open", None,
             "{dev} is in use by another program: otherhost (process {pid}). Close it, or disconnect it "
             "from the printer, then connect again.", None),
            ("ModemManager probes it", "ModemManager", "exclusive", None,
             "{dev} is in use by ModemManager (process {pid}): it probes newly plugged boards", MM_FIX),
            ("an exclusive open by a program the account cannot see, while ModemManager runs",
             "ModemManager", "exclusive", "nobody",
             "{dev} is in use by a program this account cannot see. ModemManager is running "
             "(process {pid}): it probes newly plugged boards", MM_FIX),
            ("an exclusive open by a program the account cannot see", "cura", "exclusive", "nobody",
             "{dev} is in use by another program, which the system does not name to this account. "
             "Close any other printer or serial-terminal program, then connect again.", None),
            ("the lock file of a running program", "minicom", "lock", "nobody",
             "{dev} is in use by another program: minicom (process {pid}).", None),
            ("a lock file its program left behind", "gone", "stale lock", None, None, None),
        ]
        for name, program, how, user, message, command in cases:
            with self.subTest(name):
                self.new_folders()
                fw = self.board()
                os.chmod(fw.pts, 0o666)
                holder = None
                if how in ("open", "exclusive"):
                    holder = fw.hold(program, exclusive=how == "exclusive")
                    pid = holder.pid
                elif how == "lock":
                    holder = Holder(program)
                    pid = holder.pid
                    fw.write_lock_file(self.locks, pid)
                else:
                    ended = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                                           stdout=subprocess.PIPE, check=True)
                    pid = int(ended.stdout)
                    fw.write_lock_file(self.locks, pid)
                # A row that fails lets its program go, so the next rows see only their own.
                try:
                    self.refused_while_held(fw, holder, pid, user, message, command)
                finally:
                    if holder is not None:
                        holder.close()
                fw.close()

    def refused_while_held(self, fw, holder, pid, user, message, command):
        relay = self.relay(user=user)
        r = self.connect(relay, BOARD, 115200)
        conn = relay.status()["connection"]
        if message is None:
            self.assertEqual(r.status, 200, r)
            self.assertEqual(conn["state"], "operational")
        else:
            self.assertEqual(r.status, 409, r)
            self.assertEqual(conn["state"], "error")
            self.assertTrue(conn["message"].startswith(message.format(dev=fw.device, pid=pid)),
                            conn["message"])
            self.assertEqual(conn["command"], command)
            if command:
                self.assertTrue(conn["message"].endswith(command), conn["message"])
            # Refused before anything was written to the port.
            self.assertEqual((fw.opened_at, fw.received_bytes), ([], 0))
            # Once the other program lets go, the same port connects.
            holder.close()
            for lock in self.locks.iterdir():
                lock.unlink()
            r = self.connect(relay, BOARD, 115200)
            self.assertEqual(r.status, 200, r)
        self.assertEqual(relay.stop(), 0)


class PulledCableTest(SerialTestCase):

    STOP_LINE = 50

    def job_file(self):
        lines = moves_gcode(120, feed=30000).decode().splitlines()
        lines[self.STOP_LINE - 1] = "M117 hold"
        return ("\n".join(lines) + "\n").encode()

    def test_pulled_cable(self):
        # what the printer was doing, how the port went away -> job state
        # and its message.
        the_print = ("error", "the printer was disconnected (its USB cable was pulled or it lost power); "
                     "the print stopped at line %d of job.gcode" % self.STOP_LINE)
        cases = [
            ("printing, the port hung up as when a USB device goes", "printing", "hangup", the_print),
            ("printing, the far end of the port closed", "printing", "close", the_print),
            ("paused", "paused", "hangup", the_print),
            ("connected, not printing", "idle", "hangup", ("idle", "")),
        ]
        for name, doing, how, (job_state, job_message) in cases:
            with self.subTest(name):
                if how == "hangup" and not as_root():
                    self.skipTest("hanging a terminal up takes root")
                self.new_folders()
                fw = self.board("ttyACM0", quiet_after="M117 hold")
                relay = self.relay()
                self.assertEqual(self.connect(relay, BOARD, 115200).status, 200)
                if doing != "idle":
                    relay.upload("job.gcode", self.job_file())
                    self.assertEqual(relay.post("/api/job", {"action": "start", "file": "job.gcode"}).status, 200)
                    fw.wait_for(lambda: "M117 hold" in fw.commands)
                    wait_until(lambda: relay.status()["job"]["line"] == self.STOP_LINE, 10, what="line sent")
                    if doing == "paused":
                        self.assertEqual(relay.post("/api/job", {"action": "pause"}).status, 200)
                fw.hang_up(how)

                relay.wait_job(job_state)
                wait_until(lambda: relay.status()["connection"]["state"] == "error", 10, what="the connection error")
                status = relay.status()
                self.assertEqual((status["job"]["state"], status["job"]["message"]), (job_state, job_message))
                self.assertEqual(status["connection"]["message"],
                                 "the printer was disconnected (its USB cable was pulled or it lost power); "
                                 "connect again when it is back")
                wait_until(lambda: relay.status()["connection"]["ports"] == [], 10, what="the port to go")

                # The board comes back as another device, under the same by-id name.
                back = self.board("ttyACM1")
                wait_until(lambda: [(p["name"], p["device"]) for p in relay.status()["connection"]["port_list"]]
                           == [(BOARD, back.device)], 10, what="the port to come back")
                status = relay.status()
                self.assertEqual((status["connection"]["state"], status["job"]["state"]), ("error", job_state))
                self.assertEqual((back.opened_at, back.received_bytes), ([], 0), "the relay reconnected by itself")
                self.assertEqual(self.connect(relay, BOARD).status, 200)
                self.assertEqual(relay.status()["connection"]["device"], back.device)
                self.assertEqual(back.opened_at, [115200])
                self.assertEqual(relay.stop(), 0)
                back.close()


class PortNameTest(SerialTestCase):

    def test_ports_go_by_their_by_id_names_beside_the_device(self):
        self.board("ttyACM0", by_id="usb-Prusa_Research__prusa3d.com__Original_Prusa_i3_MK3_CZPX1234-if00")
        self.board("ttyUSB10", by_id=None)
        self.board("ttyUSB2", by_id="usb-1a86_USB_Serial-if00-port0")
        self.board("ttyS0", by_id=None)  # not a name printers use
        relay = self.relay()
        ports = [(p["name"], p["title"], p["label"]) for p in relay.status()["connection"]["port_list"]]
        dev = str(self.dev)
        self.assertEqual(ports, [
            ("usb-Prusa_Research__prusa3d.com__Original_Prusa_i3_MK3_CZPX1234-if00",
             "Prusa Research prusa3d.com Original Prusa i3 MK3 CZPX1234",
             "Prusa Research prusa3d.com Original Prusa i3 MK3 CZPX1234 — %s/ttyACM0" % dev),
            ("usb-1a86_USB_Serial-if00-port0", "1a86 USB Serial", "1a86 USB Serial — %s/ttyUSB2" % dev),
            ("%s/ttyUSB10" % dev, "%s/ttyUSB10" % dev, "%s/ttyUSB10" % dev),
        ])
        self.assertNotIn("once a second", relay.output())  # the folder is watched, not polled
        # A port with a by-id name is found by its device path too.
        r = self.connect(relay, "%s/ttyUSB2" % dev, 115200)
        self.assertEqual(r.status, 200, r)
        self.assertEqual(relay.status()["connection"]["port"], "usb-1a86_USB_Serial-if00-port0")
        self.assertEqual(relay.stop(), 0)

    def test_first_board_on_a_machine_without_a_by_id_folder_yet(self):
        self.dev.mkdir()
        relay = self.relay()
        self.assertEqual(relay.status()["connection"]["ports"], [])
        # The device node comes first; udev makes the by-id folder and link after it.
        fw = self.board("ttyACM0")
        wait_until(lambda: [(p["name"], p["device"]) for p in relay.status()["connection"]["port_list"]]
                   == [(BOARD, fw.device)], 10, what="the board under its by-id name")
        self.assertEqual(relay.stop(), 0)


if __name__ == "__main__":
    unittest.main()
