"""SIGTERM, SIGINT and SIGHUP end the application in order: the own relay is stopped,
a relay started elsewhere is left alone, and the exit status is 0."""
import os
import signal
import time
import unittest

from app_harness import (ForeignServer, OutsideRelay, PrivateDisplay, QuillmarApp, answers_as_relay, free_port, needs_display,
                         process_alive, start_print, wait_until)


@needs_display
class SignalTest(unittest.TestCase):

    def test_each_signal_stops_the_own_relay_and_exits_0(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                app = QuillmarApp(self)
                relay = app.wait_relay()
                app.send(sig)
                self.assertEqual(app.wait_exit(), 0)
                self.assertFalse(process_alive(relay), "the relay outlived the application")
                self.assertFalse(answers_as_relay(app.port))
                # The relay was asked to stop, not killed.
                self.assertIn("received SIGTERM", app.log())

    def test_sighup_during_a_print_cancels_it_without_asking(self):
        app = QuillmarApp(self)
        relay = app.wait_relay()
        start_print(app.port)
        app.send(signal.SIGHUP)
        # No confirmation stands in the way: the process ends by itself.
        self.assertEqual(app.wait_exit(timeout=20), 0)
        self.assertFalse(process_alive(relay))
        log = app.log()
        self.assertIn("cancelling the print of long.gcode", log)
        self.assertIn("M104 S0 (hotend off), M140 S0 (bed off), M107 (fan off), M84 (motors off)", log)

    def test_a_terminal_signal_to_the_whole_group_reaches_only_quillmar(self):
        """Closing the terminal (SIGHUP to its process group) or Ctrl+C in it (SIGINT) during a
        print: the relay is not hit by it; Quillmar stops it in order, so the print is cancelled
        and the printer made safe."""
        for sig in (signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=sig.name):
                app = QuillmarApp(self)  # started as the leader of a process group of its own
                relay = app.wait_relay()
                self.assertNotEqual(os.getpgid(relay), os.getpgid(app.proc.pid))
                start_print(app.port)
                os.killpg(app.proc.pid, sig)
                self.assertEqual(app.wait_exit(timeout=25), 0)
                self.assertFalse(process_alive(relay))
                log = app.log()
                self.assertIn("received SIGTERM", log, "the relay was stopped by Quillmar")
                self.assertNotIn("received %s" % sig.name, log)
                self.assertIn("cancelling the print of long.gcode", log)
                self.assertIn("M104 S0 (hotend off), M140 S0 (bed off), M107 (fan off), M84 (motors off)", log)

    def test_sigterm_while_attached_leaves_that_relay_running(self):
        port = free_port()
        outside = OutsideRelay(self, port)
        app = QuillmarApp(self, port=port, display=PrivateDisplay(self))
        app.window_id()
        self.assertIsNone(app.relay_pid())
        self.assertFalse(app.shows_relay_page())
        # The probe finds the outside relay: the blocked screen offers to attach. Tab from Try
        # Again to "Use That Relay Here", then press it; on a busy machine the keys may come
        # before the blocked screen does, and are typed again.
        for attempt in range(5):
            app.keys("Tab", "space")
            try:
                wait_until(app.shows_relay_page, 6, "the relay's page")
                break
            except AssertionError:
                pass
        app.wait_page()
        app.send(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)
        self.assertIsNone(outside.proc.poll(), "a relay started elsewhere is never stopped")
        self.assertTrue(answers_as_relay(port))

    def test_a_signal_in_the_blocked_phase_exits_at_once(self):
        port = free_port()
        server = ForeignServer(self, port)
        app = QuillmarApp(self, port=port)
        wait_until(lambda: app.window_id() is not None, 10, "the window")
        # Blocked once the probe of the port has its answer.
        wait_until(lambda: "/api/info" in server.answered(), 10, "the probe of the port")
        started = time.monotonic()
        app.send(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)
        self.assertLess(time.monotonic() - started, 5, "nothing to stop, nothing to wait for")
        self.assertEqual(app.log(), "", "no relay was ever launched")

    def test_other_signals_keep_their_default_effect(self):
        # Before any web view: once WebKit runs in the process, it takes SIGUSR1 for its own
        # thread suspension, and the page may come as soon as the relay answers.
        port = free_port()
        ForeignServer(self, port)
        app = QuillmarApp(self, port=port)
        wait_until(lambda: app.window_id() is not None, 10, "the window")
        app.send(signal.SIGUSR1)
        self.assertEqual(app.wait_exit(), -signal.SIGUSR1)


if __name__ == "__main__":
    unittest.main()
