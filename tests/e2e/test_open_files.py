"""The command line and opening G-code files: --version, --help and unknown options; files given
on the command line or handed over by a second launch end up in the relay's file store, byte for
byte; files that cannot be sent bring up an alert."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from app_harness import (BINARY, PrivateDisplay, QuillmarApp, free_port, needs_display, wait_until)

SOURCE_DIR = Path(__file__).resolve().parents[2]


def scratch_folder(test):
    folder = Path(tempfile.mkdtemp(prefix="quillmar-open-"))
    test.addCleanup(shutil.rmtree, folder, True)
    return folder


def gcode(folder, name, lines=40):
    path = folder / name
    # CR LF line ends and a non-ASCII comment: any conversion on the way would show.
    path.write_bytes(b"; \xc3\xa9paisseur 0.2\r\n" + b"".join(b"G1 X%d Y%d\r\n" % (i, i) for i in range(lines)))
    return path


class CommandLineTest(unittest.TestCase):
    """No display and no window are needed for any of these."""

    def run_quillmar(self, *arguments):
        home = scratch_folder(self)
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("DISPLAY", "WAYLAND_DISPLAY", "QUILLMAR_FAKE_PORT")}
        environment.update(HOME=str(home), QUILLMAR_PORT=str(free_port()),
                           DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/quillmar-test-bus")
        result = subprocess.run([str(BINARY)] + list(arguments), env=environment, capture_output=True,
                                text=True, timeout=30)
        self.assertFalse((home / "Library").exists(), "no relay was started")
        return result

    def test_options(self):
        version = json.loads((BINARY.parent.parent / "share/quillmar/info.json").read_text())["version"]
        result = self.run_quillmar("--version")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "Quillmar %s\n" % version, ""))

        result = self.run_quillmar("--help")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("quillmar [OPTION\u2026] [FILE\u2026]", result.stdout)
        self.assertIn("--version", result.stdout)
        self.assertIn("Print the version and exit", result.stdout)

        result = self.run_quillmar("--no-such-option", "cube.gcode")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
        self.assertIn("--no-such-option", result.stderr)


@needs_display
class OpenFilesTest(unittest.TestCase):

    def test_files_on_the_command_line_are_uploaded_and_bad_ones_bring_an_alert(self):
        folder = scratch_folder(self)
        cube = gcode(folder, "cube.gcode")
        (folder / "folder.gcode").mkdir()
        app = QuillmarApp(self, display=PrivateDisplay(self),
                          arguments=[cube, cube, folder / "missing.gcode", folder / "folder.gcode"])
        app.wait_relay()
        wait_until(lambda: "cube.gcode" in app.stored_files(), 30, "the file in the relay's store")
        self.assertEqual(app.stored_file("cube.gcode"), cube.read_bytes())
        # An alert beside the main window names the missing file and the folder.
        wait_until(lambda: len(app.alerts()) == 1, 10, "the alert")
        self.assertEqual(app.stored_files(), ["cube.gcode"], "given twice, sent once; the bad ones not at all")
        self.assertIsNone(app.proc.poll())

    def test_a_second_launch_hands_its_files_to_the_first(self):
        config = SOURCE_DIR / "scripts/dbus-session.conf"
        bus = subprocess.Popen(["dbus-daemon", "--config-file=%s" % config, "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (bus.kill(), bus.wait(), bus.stdout.close()))
        address = bus.stdout.readline().strip()
        first = QuillmarApp(self, bus=address, display=PrivateDisplay(self))
        relay = first.wait_relay()

        folder = scratch_folder(self)
        vase = gcode(folder, "vase.gcode", lines=5000)
        # A relative path, from the second launch's own working folder.
        second = subprocess.run([str(BINARY), "vase.gcode"], cwd=folder, env=first.environment,
                                capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_until(lambda: "vase.gcode" in first.stored_files(), 30, "the file in the first one's relay")
        self.assertEqual(first.stored_file("vase.gcode"), vase.read_bytes())
        self.assertEqual(first.relay_pid(), relay, "the first one's relay took it")
        self.assertEqual(first.alerts(), [], "no alert")


if __name__ == "__main__":
    unittest.main()
