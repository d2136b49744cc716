"""The README's run command (scripts/run.sh) without a desktop session: Ctrl+C in its terminal
reaches Quillmar alone, which stops the relay in order; the virtual display and the session bus
it started go away with it.

The script runs from a copy of the checkout's scripts whose install and build steps do nothing
(the build under test is already there, and a test must neither install packages nor rebuild
the tree other tests are running from); build/bin/quillmar there is the binary under test."""
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest
from pathlib import Path

from app_harness import (BINARY, SOURCE_DIR, answers_as_relay, cmdline, descendants, free_port, has_connection_to,
                         process_alive, request, wait_until)


class RunScript:
    def __init__(self, test, port):
        self.port = port
        self.root = Path(tempfile.mkdtemp(prefix="quillmar-run-"))
        test.addCleanup(shutil.rmtree, self.root, True)
        tree = self.root / "tree"
        (tree / "scripts").mkdir(parents=True)
        for name in ("run.sh", "dbus-session.conf"):
            shutil.copy2(SOURCE_DIR / "scripts" / name, tree / "scripts" / name)
        for name in ("install-deps.sh", "build.sh"):
            step = tree / "scripts" / name
            step.write_text("#!/bin/sh\nexit 0\n")
            step.chmod(0o755)
        (tree / "build" / "bin").mkdir(parents=True)
        # The binary finds its resources from its real path, so a link runs it as built.
        (tree / "build" / "bin" / "quillmar").symlink_to(BINARY)
        home = self.root / "home"
        home.mkdir()
        self.home = home
        environment = {name: value for name, value in os.environ.items()
                       if name not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                                       "QUILLMAR_FAKE_PORT", "QUILLMAR_DUMP_MENUS", "GTK_A11Y", "WEBKIT_A11Y_BUS_ADDRESS",
                                       "AT_SPI_BUS_ADDRESS")}
        environment.update({
            "HOME": str(home),
            "XDG_DATA_HOME": str(home / ".local/share"),
            "XDG_CACHE_HOME": str(home / ".cache"),
            "XDG_CONFIG_HOME": str(home / ".config"),
            "XDG_STATE_HOME": str(home / ".local/state"),
            "QUILLMAR_PORT": str(port),
            "QUILLMAR_NO_UPDATES": "1",
        })
        self._output = open(self.root / "output.txt", "w+b")
        # A process group of its own, as a terminal gives the command it runs in the foreground.
        self.proc = subprocess.Popen(["bash", str(tree / "scripts" / "run.sh")], env=environment,
                                     stdin=subprocess.DEVNULL, stdout=self._output, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        test.addCleanup(self.close)

    def output(self):
        self._output.flush()
        return (self.root / "output.txt").read_text(errors="replace")

    def processes(self, name):
        return [pid for pid in descendants(self.proc.pid) if cmdline(pid)[:1] and os.path.basename(cmdline(pid)[0]) == name]

    def relay_pid(self):
        for pid in descendants(self.proc.pid):
            if any(a.endswith("quill_relay.py") for a in cmdline(pid)):
                return pid
        return None

    def log(self):
        try:
            return (self.home / "Library/Logs/Quillmar/relay.log").read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def close(self):
        # Whatever a failed test left: the whole group, then the helpers in sessions of their own.
        leftovers = descendants(self.proc.pid)
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(10)
        for pid in leftovers:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self._output.close()


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("dbus-daemon"), "needs Xvfb and dbus-daemon")
class RunScriptTest(unittest.TestCase):

    def test_ctrl_c_stops_quillmar_in_order_and_takes_the_display_along(self):
        port = free_port()
        run = RunScript(self, port)

        def up():
            if run.proc.poll() is not None:
                raise AssertionError("run.sh ended early with %s:\n%s" % (run.proc.returncode, run.output()))
            return run.relay_pid() if answers_as_relay(port) else None
        relay = wait_until(up, 40, "the relay started by run.sh")
        wait_until(lambda: json.loads(request(port, "GET", "/api/status")[1])["connection"]["state"] == "operational",
                   20, "the simulated printer")
        # The page is shown: the web engine's processes have started (and said what they had to).
        wait_until(lambda: has_connection_to([pid for pid in descendants(run.proc.pid)
                                              if any("WebKitNetworkProcess" in a for a in cmdline(pid))], port),
                   30, "the relay's page")
        helpers = run.processes("Xvfb") + run.processes("dbus-daemon")
        self.assertEqual(len(helpers), 2, "one virtual display and one session bus: %s" % helpers)
        # Outside the terminal's foreground process group, which Ctrl+C reaches.
        for pid in helpers:
            self.assertNotEqual(os.getpgid(pid), run.proc.pid)
        output = run.output()
        self.assertIn("http://127.0.0.1:%d/" % port, output)
        display = re.search(r"virtual display (:\d+)", output).group(1)

        # Ctrl+C: the terminal sends SIGINT to its foreground process group.
        os.killpg(run.proc.pid, signal.SIGINT)
        try:
            status = run.proc.wait(40)
        except subprocess.TimeoutExpired:
            raise AssertionError("run.sh did not end:\n" + run.output())
        self.assertEqual(status, 0, run.output())
        self.assertFalse(process_alive(relay), "the relay outlived run.sh")
        log = run.log()
        self.assertIn("received SIGTERM", log, "Quillmar stopped the relay itself")
        self.assertNotIn("received SIGINT", log)
        self.assertIn("M104 S0 (hotend off)", log)
        for pid in helpers:
            self.assertFalse(process_alive(pid), "%s outlived run.sh" % cmdline(pid))
        self.assertFalse(os.path.exists("/tmp/.X11-unix/X" + display[1:]), "the display's socket is left")
        output = run.output()
        # No display was lost under Quillmar, and GTK did not look for an accessibility bus.
        self.assertNotIn("connection to the display", output)
        self.assertNotRegex(output.lower(), r"a11y|accessibility bus|at-spi")


if __name__ == "__main__":
    unittest.main()
