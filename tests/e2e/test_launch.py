"""Launching the built binary: the bundled relay with its exact command line, one instance
per session bus, a bus that leads nowhere, no proxy, a copied prefix without the relay, and the installed layout."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from app_harness import (BINARY, BUNDLED_WEB, PrivateDisplay, QuillmarApp, children, cmdline, descendants,
                         needs_display, process_alive)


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

    def test_a_session_bus_that_leads_nowhere_changes_nothing(self):
        """A stale bus address or none at all: the page loads with the web process sandbox on,
        no bus is started on the side, and the stop is orderly."""
        stale = Path(tempfile.mkdtemp(prefix="quillmar-stale-bus-"))
        self.addCleanup(shutil.rmtree, stale, True)
        with socket.socket(socket.AF_UNIX) as gone:
            gone.bind(str(stale / "bus"))  # a socket file whose server has gone
        cases = {
            "socket folder gone": {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/quillmar-test-bus"},
            "stale socket file": {"DBUS_SESSION_BUS_ADDRESS": "unix:path=%s/bus" % stale},
            "no address at all": {"DBUS_SESSION_BUS_ADDRESS": None, "XDG_RUNTIME_DIR": str(stale / "none")},
        }
        for label, env in cases.items():
            with self.subTest(label):
                app = QuillmarApp(self, env=env)
                relay = app.wait_relay()
                app.wait_page()
                self.assertNotIn("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", app.environment)
                self.assertEqual([p for p in descendants(app.proc.pid) if "dbus-daemon" in " ".join(cmdline(p))], [])
                app.send(signal.SIGTERM)
                self.assertEqual(app.wait_exit(), 0)
                self.assertFalse(process_alive(relay))
                self.assertFalse((app.home / ".dbus").exists(), "no bus was started through X11")

    def test_the_page_loads_past_proxy_settings(self):
        """The page comes from 127.0.0.1 directly, whatever proxy the environment names."""
        with socket.socket() as proxy:
            proxy.bind(("127.0.0.1", 0))
            proxy.listen(8)
            proxy.settimeout(0.2)
            address = "http://127.0.0.1:%d" % proxy.getsockname()[1]
            app = QuillmarApp(self, env={"http_proxy": address, "HTTP_PROXY": address, "all_proxy": address,
                                         "ALL_PROXY": address, "no_proxy": None, "NO_PROXY": None})
            app.wait_relay()
            app.wait_page()
            try:
                proxy.accept()[0].close()
                self.fail("the web engine went through the proxy")
            except socket.timeout:
                pass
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
        everything = first.search("--onlyvisible", "--name", "^Quillmar$")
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
