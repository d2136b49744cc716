"""The menu dump: QUILLMAR_DUMP_MENUS names a file; the binary runs with the bundled relay and its
simulated printer, records the menu bar before and after the page reports and with the sample file
opened, the Help menu's search and set-up and the Edit menu's Delete items, stops the relay and
exits with 0, without ever showing its window."""
import re
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from app_harness import (BINARY, SOURCE_DIR, PrivateDisplay, QuillmarApp, answers_as_relay, children, cmdline,
                         needs_display, process_alive, wait_until)

EXPECTED = Path(__file__).resolve().parent / "expected" / "menu_dump.txt"


@needs_display
class MenuDumpTest(unittest.TestCase):
    maxDiff = None

    def slow_relay_prefix(self):
        """A copy of the built layout whose relay starts listening only after 3 s: the dump's
        first look at the menus, 1.3 s after launch, then always comes before the page can
        report, however fast this machine is."""
        prefix = self.temporary_folder()
        built = BINARY.parent.parent
        shutil.copytree(built / "bin", prefix / "bin")
        shutil.copytree(built / "share", prefix / "share")
        relay = prefix / "share/quillmar/web/tools/relay"
        (relay / "quill_relay.py").rename(relay / "quill_relay_started_late.py")
        (relay / "quill_relay.py").write_text(
            "import os, runpy, time\n"
            "time.sleep(3)\n"
            "runpy.run_path(os.path.join(os.path.dirname(os.path.realpath(__file__)), 'quill_relay_started_late.py'),\n"
            "               run_name='__main__')\n")
        return prefix / "bin/quillmar"

    def run_dump(self, path):
        """Runs a dump into `path` and returns the application once it has exited with 0 and its
        relay has gone. Fails if a window of the application was ever on screen."""
        app = QuillmarApp(self, env={"QUILLMAR_DUMP_MENUS": str(path)}, binary=self.slow_relay_prefix())
        relay = app.wait_relay()
        deadline = time.monotonic() + 120
        while app.proc.poll() is None:
            self.assertEqual(app.windows() + app.alerts(), [], "the dump shows no window")
            self.assertLess(time.monotonic(), deadline, "the dump did not end:\n" + app.output())
            time.sleep(0.3)
        self.assertEqual(app.wait_exit(), 0, app.output())
        self.assertFalse(process_alive(relay), "the relay is stopped before the exit")
        self.assertFalse(answers_as_relay(app.port))
        return app

    def temporary_folder(self):
        folder = tempfile.mkdtemp(prefix="quillmar-dump-")
        self.addCleanup(shutil.rmtree, folder, True)
        return Path(folder)

    def test_the_dump_equals_the_expected_text(self):
        dump = self.temporary_folder() / "menus.txt"
        self.run_dump(dump)
        self.assertEqual(dump.read_text(encoding="utf-8"), EXPECTED.read_text(encoding="utf-8"))

    def test_a_dump_into_a_missing_folder_still_ends_in_order(self):
        dump = self.temporary_folder() / "no such folder" / "menus.txt"
        app = self.run_dump(dump)
        self.assertFalse(dump.parent.exists())
        said = [line for line in app.output().splitlines() if "menu dump" in line]
        self.assertEqual(len(said), 1, app.output())
        self.assertIn(str(dump), said[0])
        self.assertIn("No such file or directory", said[0])

    def test_a_dump_beside_a_running_quillmar_runs_on_its_own(self):
        """The dump never hands over to the Quillmar already running in the session: it writes its
        file and exits 0, whether it gets a port of its own or meets the running one's relay on the
        same port, and leaves that Quillmar, its relay and its one window as they were."""
        config = SOURCE_DIR / "scripts/dbus-session.conf"
        bus = subprocess.Popen(["dbus-daemon", "--config-file=%s" % config, "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (bus.kill(), bus.wait(), bus.stdout.close()))
        address = bus.stdout.readline().strip()
        display = PrivateDisplay(self)
        running = QuillmarApp(self, bus=address, display=display)
        relay = running.wait_relay()
        window = running.window_id()

        # With a port of its own the dump's page reports; on the running one's port the dump finds
        # that Quillmar's relay, shows no page and stops nothing.
        for label, port, page_reports in (("a port of its own", None, True),
                                          ("the running one's port", running.port, False)):
            with self.subTest(label):
                dump = self.temporary_folder() / "menus.txt"
                # The same session bus and display, and the same application id.
                dumping = QuillmarApp(self, port=port, bus=address, display=display,
                                      env={"QUILLMAR_DUMP_MENUS": str(dump)})
                self.assertEqual(dumping.wait_exit(120), 0, dumping.output())
                text = dump.read_text(encoding="utf-8")
                self.assertTrue(text.startswith("== menus before the page reports"), text[:200])
                reported = re.search(r"^== menus after the page reports \((\d+) states\)$", text, re.M)
                self.assertIsNotNone(reported, text[:200])
                self.assertEqual(int(reported.group(1)) > 0, page_reports, reported.group(0))
                self.assertIn("== Edit menu visible items titled Delete:", text)

                self.assertIsNone(running.proc.poll())
                self.assertTrue(answers_as_relay(running.port))
                self.assertEqual([c for c in children(running.proc.pid) if "quill_relay.py" in " ".join(cmdline(c))],
                                 [relay])
                # The display may still hold the ended dump's window for a moment.
                shown = lambda: running.search("--onlyvisible", "--name", "^Quillmar$")
                try:
                    wait_until(lambda: shown() == [window], 10, "the running window alone")
                except AssertionError:
                    self.assertEqual(shown(), [window], "the display shows one Quillmar window, the running one's")

    def test_an_empty_value_asks_for_no_dump(self):
        app = QuillmarApp(self, env={"QUILLMAR_DUMP_MENUS": ""})
        app.wait_relay()
        app.window_id()  # shown, as in any normal run


if __name__ == "__main__":
    unittest.main()
