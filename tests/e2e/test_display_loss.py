"""The display goes away under Quillmar (the X server crashes or is killed): Quillmar ends with
a non-zero status, and its own relay is stopped in order, unless it prints: then the print goes
on, the relay keeps running, and its log says why."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest
from pathlib import Path

from app_harness import (OutsideRelay, PrivateDisplay, QuillmarApp, answers_as_relay, free_port, needs_display,
                         process_alive, request, start_print, wait_until)

SAFETY_COMMANDS = "M104 S0 (hotend off), M140 S0 (bed off), M107 (fan off), M84 (motors off)"
LEFT_RUNNING = "a print is running, so the relay was left running; the next start of Quillmar offers to use it"


def job_state(port):
    return json.loads(request(port, "GET", "/api/status")[1])["job"]["state"]


def printer_ready(port):
    return json.loads(request(port, "GET", "/api/status")[1])["connection"]["state"] == "operational"


class PrivateCompositor:
    """A Wayland compositor of the test's own (weston, headless), in a runtime folder of its own."""

    def __init__(self, test):
        self.runtime = Path(tempfile.mkdtemp(prefix="quillmar-wl-"))
        test.addCleanup(shutil.rmtree, self.runtime, True)
        self.runtime.chmod(0o700)
        self.name = "wayland-quillmar"
        self.proc = subprocess.Popen(["weston", "--backend=headless-backend.so", "--socket=" + self.name, "--idle-time=0"],
                                     env=dict(os.environ, XDG_RUNTIME_DIR=str(self.runtime)), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        test.addCleanup(self.close)
        wait_until(lambda: (self.runtime / self.name).exists() or self.proc.poll() is not None, 15, "weston")
        if self.proc.poll() is not None:
            raise AssertionError("weston did not start")

    def environment(self):
        return {"WAYLAND_DISPLAY": self.name, "XDG_RUNTIME_DIR": str(self.runtime), "GDK_BACKEND": "wayland", "DISPLAY": None}

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)


@needs_display
class DisplayLossTest(unittest.TestCase):

    def start_on_own_display(self, **options):
        display = PrivateDisplay(self)
        app = QuillmarApp(self, display=display, **options)
        # The window is on the display: GTK talks to that X server from here on.
        app.window_id()
        return display, app

    def start_on_own_compositor(self, **options):
        compositor = PrivateCompositor(self)
        app = QuillmarApp(self, env=compositor.environment(), **options)
        app.wait_page()
        return compositor, app

    def lose(self, display):
        """The X server or the compositor dies at once, as in a crash."""
        display.proc.send_signal(signal.SIGKILL)
        display.proc.wait(10)

    def test_an_idle_own_relay_is_stopped_in_order(self):
        display, app = self.start_on_own_display()
        self.check_idle_relay_stopped(display, app)

    @unittest.skipUnless(shutil.which("weston"), "needs weston")
    def test_an_idle_own_relay_is_stopped_in_order_on_wayland(self):
        compositor, app = self.start_on_own_compositor()
        self.check_idle_relay_stopped(compositor, app)

    def check_idle_relay_stopped(self, display, app):
        relay = app.wait_relay()
        wait_until(lambda: printer_ready(app.port), 20, "the simulated printer")
        self.lose(display)
        self.assertEqual(app.wait_exit(), 1, app.output())
        self.assertFalse(process_alive(relay), "the relay outlived the application")
        self.assertFalse(answers_as_relay(app.port))
        log = app.log()
        self.assertIn("received SIGTERM", log, "the relay was asked to stop, not killed")
        self.assertIn(SAFETY_COMMANDS, log)
        self.assertNotIn(LEFT_RUNNING, log)
        self.assertIn("the connection to the display", app.output())

    def test_a_running_print_goes_on_with_its_relay(self):
        display, app = self.start_on_own_display()
        self.check_print_goes_on(display, app)

    @unittest.skipUnless(shutil.which("weston"), "needs weston")
    def test_a_running_print_goes_on_with_its_relay_on_wayland(self):
        compositor, app = self.start_on_own_compositor()
        self.check_print_goes_on(compositor, app)

    def check_print_goes_on(self, display, app):
        relay = app.wait_relay()
        # A failed test leaves no relay behind (and no print running on it).
        self.addCleanup(lambda: process_alive(relay) and os.kill(relay, signal.SIGTERM))
        start_print(app.port)
        self.lose(display)
        self.assertEqual(app.wait_exit(), 1, app.output())
        self.assertTrue(process_alive(relay), "the relay was stopped during a print")
        self.assertTrue(answers_as_relay(app.port))
        self.assertEqual(job_state(app.port), "printing")
        log = app.log()
        self.assertIn("--- Quillmar app lost its display ", log)
        self.assertIn(LEFT_RUNNING, log)
        self.assertNotIn("received SIGTERM", log)
        self.assertNotIn("cancelling the print", log)
        # The line went into the log without being written over by what the relay writes
        # afterwards: here, its own stop.
        os.kill(relay, signal.SIGTERM)
        wait_until(lambda: not process_alive(relay), 20, "the relay to end")
        log = app.log()
        self.assertIn(LEFT_RUNNING, log)
        self.assertLess(log.index(LEFT_RUNNING), log.index("received SIGTERM"))

    def test_a_relay_started_elsewhere_is_never_stopped(self):
        port = free_port()
        outside = OutsideRelay(self, port)
        # The outside relay holds the port: Quillmar shows why it cannot start its own.
        display, app = self.start_on_own_display(port=port)
        self.lose(display)
        self.assertEqual(app.wait_exit(), 1, app.output())
        self.assertIsNone(outside.proc.poll())
        self.assertTrue(answers_as_relay(port))
        self.assertEqual(app.log(), "", "no relay was ever launched")


if __name__ == "__main__":
    unittest.main()
