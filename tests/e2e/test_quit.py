"""Quitting from the keyboard: the print guard's alert answered with Escape, and a window that
leaves the screen at once while the relay's stop may still take its time."""
import json
import os
import signal
import unittest

from app_harness import PrivateDisplay, QuillmarApp, needs_display, process_alive, request, start_print, wait_until


def printing(port):
    return json.loads(request(port, "GET", "/api/status")[1])["job"]["state"] == "printing"


@needs_display
class QuitTest(unittest.TestCase):

    def test_escape_on_the_quit_alert_keeps_printing(self):
        app = QuillmarApp(self, display=PrivateDisplay(self))
        relay = app.wait_relay()
        app.wait_page()
        start_print(app.port)
        app.keys("ctrl+q")
        alert = wait_until(app.alerts, 10, "the quit alert")
        self.assertEqual(len(alert), 1)
        app.keys("Escape", window=alert[0])
        wait_until(lambda: not app.alerts(), 10, "the alert to close")
        # Still running as before: the next Quit asks again.
        app.keys("ctrl+q")
        wait_until(app.alerts, 10, "the quit alert, asked again")
        self.assertIsNone(app.proc.poll(), "Escape means Keep Printing")
        self.assertTrue(process_alive(relay))
        self.assertTrue(printing(app.port))

    def test_quitting_takes_the_window_off_the_screen_before_the_stop(self):
        app = QuillmarApp(self, display=PrivateDisplay(self))
        relay = app.wait_relay()
        app.wait_page()
        # A relay that cannot answer or end: the status request times out, and the stop waits
        # its full grace period before the kill.
        os.kill(relay, signal.SIGSTOP)
        self.addCleanup(lambda: process_alive(relay) and os.kill(relay, signal.SIGKILL))
        app.keys("ctrl+q")
        wait_until(lambda: not app.windows(), 8, "the window to leave the screen")
        self.assertIsNone(app.proc.poll(), "the stop is still under way")
        self.assertTrue(process_alive(relay))
        self.assertEqual(app.wait_exit(timeout=30), 0)
        self.assertFalse(process_alive(relay))


if __name__ == "__main__":
    unittest.main()
