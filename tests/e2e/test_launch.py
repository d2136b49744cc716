"""Launching the built binary: the bundled relay with its exact command line, one instance
per session bus, no bus at all, a copied prefix without the relay, and the installed layout."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from app_harness import (BINARY, BUNDLED_WEB, PrivateDisplay, QuillmarApp, children, cmdline, needs_display,
                         process_alive)


@needs_display
class LaunchTest(unittest.TestCase):

    def test_without_a_session_bus_the_bundled_relay_drives_the_simulated_printer(self):
        app = QuillmarApp(self)  # the harness gives it no session bus
        relay = app.wait_relay()
        script = str(BUNDLED_WEB.resolve() / "tools/relay/quill_relay.py")
        self.assertEqual(cmdline(relay), ["/usr/bin/python3", "-I", "-B", script, "--port", str(app.port),
                                          "--fake-port", "Simulated printer", "--only-fake", "--no-caffeinate"])
        self.assertEqual(os.readlink("/proc/%d/cwd" % relay), str(BUNDLED_WEB.resolve()))
        self.assertTrue(app.log().startswith("--- Quillmar app started the relay "))
        # The running phase shows the relay's page.
        app.wait_page()
        app.send(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)

    def test_a_second_launch_presents_the_first_window(self):
        config = Path(__file__).resolve().parents[2] / "scripts/dbus-session.conf"
        bus = subprocess.Popen(["dbus-daemon", "--config-file=%s" % config, "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (bus.kill(), bus.wait(), bus.stdout.close()))
        address = bus.stdout.readline().strip()
        first = QuillmarApp(self, bus=address, display=PrivateDisplay(self))
        relay = first.wait_relay()
        window = first.window_id()

        second = subprocess.run([str(BINARY)], env=first.environment, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        # Still one application, one relay, one window.
        self.assertIsNone(first.proc.poll())
        self.assertEqual([c for c in children(first.proc.pid) if "quill_relay.py" in " ".join(cmdline(c))], [relay])
        everything = first.xdotool("search", "--onlyvisible", "--name", "^Quillmar$").stdout.split()
        self.assertEqual(everything, [window], "the display shows one Quillmar window, the first one")

    def test_a_prefix_without_the_relay_starts_none(self):
        prefix = Path(tempfile.mkdtemp(prefix="quillmar-prefix-"))
        self.addCleanup(shutil.rmtree, prefix, True)
        (prefix / "bin").mkdir()
        shutil.copy2(BINARY, prefix / "bin/quillmar")
        shutil.copytree(BUNDLED_WEB, prefix / "share/quillmar/web",
                        ignore=shutil.ignore_patterns("quill_relay.py"))
        app = QuillmarApp(self, binary=prefix / "bin/quillmar")
        app.window_id()
        time.sleep(1.0)
        self.assertIsNone(app.proc.poll(), "a missing relay is explained, not a crash")
        self.assertIsNone(app.relay_pid())
        self.assertFalse(app.log_path.exists(), "a missing script is reported before the log is touched")

    def test_the_installed_layout_runs(self):
        prefix = Path(tempfile.mkdtemp(prefix="quillmar-install-"))
        self.addCleanup(shutil.rmtree, prefix, True)
        build_dir = BINARY.parent.parent
        subprocess.run(["cmake", "--install", str(build_dir), "--prefix", str(prefix)], check=True,
                       capture_output=True, timeout=120)
        for installed in ("bin/quillmar", "share/quillmar/web/tools/relay/quill_relay.py",
                          "share/quillmar/web/index.html", "share/quillmar/web/src/commands.json",
                          "share/quillmar/info.json", "share/icons/hicolor/scalable/apps/io.quillmar.Quillmar.svg",
                          "share/applications/io.quillmar.Quillmar.desktop"):
            self.assertTrue((prefix / installed).exists(), installed)
        app = QuillmarApp(self, binary=prefix / "bin/quillmar")
        relay = app.wait_relay()
        self.assertEqual(cmdline(relay)[3], str(prefix / "share/quillmar/web/tools/relay/quill_relay.py"))
        app.send(signal.SIGINT)
        self.assertEqual(app.wait_exit(), 0)
        self.assertFalse(process_alive(relay))


if __name__ == "__main__":
    unittest.main()
