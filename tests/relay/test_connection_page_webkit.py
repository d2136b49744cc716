"""The page's connection area in a real WebKitGTK view under Xvfb, against the
relay program and stand-in boards behind pseudo-terminals: the ports by
name, the speed chosen for each (kept across runs), what a user reads when a
port may not be opened or is held by another program, the speed Auto found,
and a pulled cable.  The relay and the page run as another account, so that
a device owned by root and a group the account is not in is refused."""

import json
import os
import pwd
import subprocess
import tempfile
import unittest
from pathlib import Path

from relay_harness import PYTHON, RelayProcess, shared_tempdir
from standin_firmware import Holder, StandInFirmware
from test_page_webkit import webkit_available

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page_driver.py")
USER = "nobody"


class Page:
    """page_driver.py under its own Xvfb, as ``user``, with a home of its own."""

    def __init__(self, root, user):
        account = pwd.getpwnam(user)
        home = Path(root) / "page-home"
        for sub in ("", "tmp", "run"):
            (home / sub).mkdir(mode=0o700, exist_ok=True)
            os.chown(home / sub, account.pw_uid, account.pw_gid)
        env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "TMPDIR": str(home / "tmp"),
               "XDG_RUNTIME_DIR": str(home / "run"), "DBUS_SESSION_BUS_ADDRESS": "disabled:",
               "LANG": "C.UTF-8"}

        def become(uid=account.pw_uid, gid=account.pw_gid):
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
        self.proc = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", PYTHON, DRIVER],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, cwd=str(home), preexec_fn=become)

    def call(self, **command):
        self.proc.stdin.write((json.dumps(command) + "\n").encode())
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("the page driver ended:\n" + self.proc.stderr.read().decode("utf-8", "replace"))
        return json.loads(line)

    def value(self, script):
        answer = self.call(eval=script)
        assert answer["ok"], answer
        return answer["value"]

    def wait(self, script, timeout=30):
        answer = self.call(wait=script, timeout=timeout)
        if not answer["ok"]:
            raise AssertionError("the page never showed %s (last: %r)" % (script, answer["value"]))
        return answer["value"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


PICK = """(() => {
  const s = document.getElementById('port-select');
  s.value = %s; s.dispatchEvent(new Event('change'));
  return s.value; })()"""
SPEED = """(() => {
  const s = document.getElementById('speed-select');
  s.value = %s; s.dispatchEvent(new Event('change'));
  return s.value; })()"""
CLICK_CONNECT = "document.getElementById('connect-btn').click(), true"
PROBLEM = ("(() => { const b = document.getElementById('conn-problem'); "
           "return b.classList.contains('hidden') || !b.offsetHeight ? '' : b.textContent; })()")
# Empty, not an exception in the page, while a page just loaded has not parsed its body yet.
OPTIONS = "[...(document.getElementById('port-select')?.options ?? [])].map((o) => [o.value, o.text])"


@unittest.skipUnless(webkit_available() and os.geteuid() == 0,
                     "needs xvfb-run, WebKitGTK 6.0 introspection data and root (to run as another account)")
class ConnectionAreaTest(unittest.TestCase):

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="quill-page-serial-", dir=shared_tempdir())
        self.addCleanup(tmp.cleanup)
        self.root = Path(tmp.name)
        os.chmod(self.root, 0o755)
        self.dev = self.root / "dev"
        self.locks = self.root / "lock"
        self.locks.mkdir()
        self.state = self.root / "state"

    def board(self, *args, **kw):
        fw = StandInFirmware(self.dev, *args, **kw)
        self.addCleanup(fw.close)
        return fw

    def relay(self):
        relay = RelayProcess(fake=False, serial_dir=self.dev, lock_dir=self.locks, state_dir=self.state, user=USER)
        self.addCleanup(relay.close)
        return relay.wait_ready()

    def test_connection_area(self):
        fast = self.board("ttyACM0", speed=250000, by_id="usb-Stand_In_Printer_SN0001-if00")
        locked = self.board("ttyACM1", by_id="usb-Locked_Board_L1-if00")
        held = self.board("ttyUSB0", by_id=None)
        slow = self.board("ttyACM2", speed=57600, by_id="usb-Slow_Board_S2-if00")
        for fw in (fast, held, slow):
            os.chmod(fw.pts, 0o666)
        locked.restrict("dialout", 0o660)
        minicom = Holder("minicom")
        self.addCleanup(minicom.close)
        held.write_lock_file(self.locks, minicom.pid)
        shots = os.environ.get("QUILL_PAGE_SNAPSHOTS")

        relay = self.relay()
        page = Page(self.root, USER)
        self.addCleanup(page.close)
        page.call(load="http://127.0.0.1:%d/" % relay.port)
        options = page.wait(OPTIONS + ".length === 4 && " + OPTIONS)
        self.assertEqual(options, [
            ["usb-Stand_In_Printer_SN0001-if00", "Stand In Printer SN0001 — %s" % fast.device],
            ["usb-Locked_Board_L1-if00", "Locked Board L1 — %s" % locked.device],
            ["usb-Slow_Board_S2-if00", "Slow Board S2 — %s" % slow.device],
            [held.device, held.device],
        ])

        # A port the account may not open, and one another program holds:
        # the page says why, and what to do, in full.
        page.value(PICK % json.dumps("usb-Locked_Board_L1-if00"))
        page.value(CLICK_CONNECT)
        text = page.wait(PROBLEM + ".includes('may not open') && " + PROBLEM)
        self.assertEqual(text, 'Quillmar may not open %s: it belongs to the group "dialout", which your account '
                         'is not in. Run: sudo usermod -aG dialout $USER, then log out and in again.' % locked.device)
        self.assertEqual(page.value("document.querySelector('#conn-problem code').textContent"),
                         "sudo usermod -aG dialout $USER")
        if shots:
            page.call(snapshot=os.path.join(shots, "permission.png"))
        page.value(PICK % json.dumps(held.device))
        page.value(CLICK_CONNECT)
        text = page.wait(PROBLEM + ".includes('minicom') && " + PROBLEM)
        self.assertEqual(text, "%s is in use by another program: minicom (process %d). Close it, or disconnect "
                         "it from the printer, then connect again." % (held.device, minicom.pid))

        # A speed chosen for one port, and the speed Auto found for another.
        page.value(PICK % json.dumps("usb-Stand_In_Printer_SN0001-if00"))
        self.assertEqual(page.value(SPEED % json.dumps("250000")), "250000")
        page.value(CLICK_CONNECT)
        note = page.wait("document.getElementById('conn-message').textContent.includes('StandIn') && "
                         "document.getElementById('conn-message').textContent")
        self.assertEqual(note, "StandIn 1.0 · 250000 baud")
        self.assertEqual(page.value(PROBLEM), "")
        self.assertEqual(page.value("document.getElementById('speed-select').disabled"), True)
        page.value(CLICK_CONNECT)  # disconnects
        page.wait("document.getElementById('conn-pill').textContent === 'disconnected'")
        page.value(PICK % json.dumps("usb-Slow_Board_S2-if00"))
        self.assertEqual(page.value("document.getElementById('speed-select').value"), "auto")
        page.value(CLICK_CONNECT)
        note = page.wait("document.getElementById('conn-message').textContent.includes('StandIn') && "
                         "document.getElementById('conn-message').textContent")
        self.assertEqual(note, "StandIn 1.0 · 57600 baud (found by Auto)")
        if shots:
            page.call(snapshot=os.path.join(shots, "auto.png"))
        page.value(CLICK_CONNECT)
        page.wait("document.getElementById('conn-pill').textContent === 'disconnected'")
        self.assertEqual(relay.stop(), 0)

        # The next run: each port shows the speed chosen for it.
        relay = self.relay()
        page.call(load="http://127.0.0.1:%d/" % relay.port)
        page.wait(OPTIONS + ".length === 4")
        for name, speed in [("usb-Stand_In_Printer_SN0001-if00", "250000"), ("usb-Slow_Board_S2-if00", "auto"),
                            ("usb-Locked_Board_L1-if00", "auto"), ("usb-Stand_In_Printer_SN0001-if00", "250000")]:
            page.value(PICK % json.dumps(name))
            self.assertEqual(page.value("document.getElementById('speed-select').value"), speed, name)

        # The cable is pulled during a print, and the board comes back as another device.
        page.value(CLICK_CONNECT)
        page.wait("document.getElementById('conn-message').textContent.includes('250000 baud')")
        relay.upload("job.gcode", b"G28\nG1 X10\nG1 X20\n" + b"M117 hold\n" + b"G1 X30\n" * 20)
        fast.quiet_after = "M117 hold"
        self.assertEqual(relay.post("/api/job", {"action": "start", "file": "job.gcode"}).status, 200)
        fast.wait_for(lambda: "M117 hold" in fast.commands)
        fast.hang_up("hangup")
        text = page.wait(PROBLEM + ".includes('disconnected') && " + PROBLEM)
        self.assertEqual(text, "the printer was disconnected (its USB cable was pulled or it lost power); "
                         "connect again when it is back")
        job = page.wait("document.getElementById('job-state').textContent.startsWith('error') && "
                        "document.getElementById('job-state').textContent")
        self.assertTrue(job.endswith("the print stopped at line 4 of job.gcode"), job)
        page.wait(OPTIONS + ".length === 3")
        if shots:
            page.call(snapshot=os.path.join(shots, "pulled.png"))
        back = self.board("ttyACM3", speed=250000, by_id="usb-Stand_In_Printer_SN0001-if00")
        os.chmod(back.pts, 0o666)
        picked = page.wait("(() => { const s = document.getElementById('port-select'); "
                           "return s.options.length === 4 && s.selectedOptions[0].text; })()")
        self.assertEqual(picked, "Stand In Printer SN0001 — %s" % back.device)
        self.assertEqual(page.value("document.getElementById('speed-select').value"), "250000")
        self.assertEqual((back.opened_at, back.received_bytes), ([], 0))
        page.value(CLICK_CONNECT)
        page.wait("document.getElementById('conn-pill').textContent.startsWith('operational')")
        self.assertEqual(back.opened_at, [250000])

        report = page.call(report=True)
        self.assertEqual(report["errors"], [])
        self.assertEqual(report["dialogs"], [])
        self.assertEqual(relay.stop(), 0)


if __name__ == "__main__":
    unittest.main()
