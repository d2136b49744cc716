"""A Wayland desktop of the test's own, without X: Debian's reference compositor (weston) on its
headless backend, a private session bus with an accessibility bus on it, and the compositor's
own screenshots.

Weston draws with its CPU renderer (pixman) so that there is something to take a picture of (the
headless backend draws nothing by default); --debug lets any client take the picture (weston
otherwise gives its screenshooter only to the client it starts itself on a key press). The
headless backend has no input devices, and AT-SPI cannot type on Wayland, so a module of ours
(tests/support/weston_test_input.c, its path in QUILLMAR_WESTON_TEST_INPUT) adds a keyboard and a
mouse to the compositor: keys reach the application as a person's would, through the compositor.
"""
import os
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import gi

gi.require_version("Atspi", "2.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import Atspi, GdkPixbuf, GLib  # noqa: E402

from app_harness import SOURCE_DIR, wait_until  # noqa: E402

SOCKET = "wayland-quillmar-test"
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
INPUT_MODULE = Path(os.environ.get("QUILLMAR_WESTON_TEST_INPUT",
                                   SOURCE_DIR / "build" / "tests" / "weston_test_input.so"))

# Linux input event codes (linux/input-event-codes.h) of the keys the tests press.
KEY_CODES = {"Escape": 1, "Return": 28, "ctrl": 29, "shift": 42, "alt": 56, "F10": 68,
             "Up": 103, "Left": 105, "Right": 106, "Down": 108, "q": 16, "BTN_LEFT": 272}


class WestonSession:
    """weston, a session bus and the accessibility bus, each started here and stopped at the
    end of the test. `environment` is what a client of this desktop needs."""

    def __init__(self, test, width=1600, height=1000):
        self.root = Path(tempfile.mkdtemp(prefix="qm-wl-"))
        test.addCleanup(shutil.rmtree, self.root, True)
        self.width, self.height = width, height
        self.runtime_dir = self.root / "run"
        self.runtime_dir.mkdir(mode=0o700)
        os.chmod(self.runtime_dir, 0o700)  # whatever the umask: Wayland clients insist on it
        self.shots = self.root / "shots"
        self.shots.mkdir()
        self._processes = []
        test.addCleanup(self.close)

        base = {name: value for name, value in os.environ.items()
                if name not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                                "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR", "GDK_BACKEND")}
        base["XDG_RUNTIME_DIR"] = str(self.runtime_dir)

        if not INPUT_MODULE.is_file():
            raise AssertionError("no %s: build the target weston_test_input (needs libweston-10-dev)" % INPUT_MODULE)
        self.input_socket = self.runtime_dir / "test-input"
        base_weston = dict(base, QUILLMAR_TEST_INPUT_SOCKET=str(self.input_socket))
        self.weston_log = self.root / "weston.log"
        self._start("weston", ["weston", "--modules=" + str(INPUT_MODULE), "--backend=headless-backend.so", "--use-pixman", "--debug",
                               "--socket=" + SOCKET, "--width=%d" % width, "--height=%d" % height,
                               "--no-config", "--idle-time=0", "--log=" + str(self.weston_log)], base_weston)
        wait_until(lambda: (self.runtime_dir / SOCKET).exists() and self.input_socket.exists()
                   or self._check_running(), 20, "weston's sockets")
        self._input = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._input.connect(str(self.input_socket))
        self._input_answers = self._input.makefile("r")
        test.addCleanup(self._input.close)
        test.addCleanup(self._input_answers.close)

        self.bus_address = self._start_bus(base)
        base["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        self._start("at-spi-bus-launcher", [BUS_LAUNCHER, "--launch-immediately"], base)
        self.a11y_address = wait_until(lambda: self._a11y_bus_address(base), 20, "the accessibility bus")

        self.environment = dict(base, WAYLAND_DISPLAY=SOCKET, GDK_BACKEND="wayland")
        # This process reads the application's accessibility tree from the same bus. AT-SPI's
        # client library connects once per process: one session per test module.
        os.environ["AT_SPI_BUS_ADDRESS"] = self.a11y_address
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        Atspi.init()

    def _start(self, name, command, environment, **options):
        log = open(self.root / (name + ".txt"), "w+b")
        proc = subprocess.Popen(command, env=environment, cwd=str(self.root), stdin=subprocess.DEVNULL,
                                stdout=log, stderr=subprocess.STDOUT, start_new_session=True, **options)
        self._processes.append((name, proc, log))
        return proc

    def _check_running(self):
        for name, proc, _ in self._processes:
            if proc.poll() is not None:
                raise AssertionError("%s exited with %s:\n%s" % (name, proc.returncode, self.output(name)))
        return False

    def output(self, name):
        try:
            return (self.root / (name + ".txt")).read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def _start_bus(self, environment):
        read_end, write_end = os.pipe()
        self._start("dbus-daemon", ["dbus-daemon", "--nofork", "--print-address=%d" % write_end,
                                    "--config-file=%s" % (SOURCE_DIR / "scripts" / "dbus-session.conf")],
                    environment, pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end, "rb") as announced:
            address = announced.readline().decode().strip()
        if not address:
            self._check_running()
            raise AssertionError("dbus-daemon gave no address")
        return address

    def _a11y_bus_address(self, environment):
        self._check_running()
        result = subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                                 "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"],
                                env=environment, capture_output=True, text=True, timeout=10)
        if result.returncode != 0:
            return None
        # ('unix:path=/tmp/dbus-…,guid=…',)
        return result.stdout.strip()[2:-3] or None

    def _send_input(self, command):
        self._input.sendall((command + "\n").encode())
        answer = self._input_answers.readline().strip()
        if answer != "ok":
            raise AssertionError("the compositor's test input said %r to %r" % (answer, command))

    def keys(self, *combinations):
        """Presses and releases each combination ("F10", "ctrl+q") in turn, on the keyboard the
        focused window listens to."""
        for combination in combinations:
            codes = [KEY_CODES[name] for name in combination.split("+")]
            for code in codes:
                self._send_input("key %d 1" % code)
            for code in reversed(codes):
                self._send_input("key %d 0" % code)

    def press(self, key):
        self._send_input("key %d 1" % KEY_CODES[key])

    def release(self, key):
        self._send_input("key %d 0" % KEY_CODES[key])

    def move_pointer(self, x, y):
        self._send_input("motion %d %d" % (x, y))

    def click(self, x, y):
        """A left click at x, y of the compositor's output."""
        self.move_pointer(x, y)
        self._send_input("button %d 1" % KEY_CODES["BTN_LEFT"])
        self._send_input("button %d 0" % KEY_CODES["BTN_LEFT"])

    def screenshot(self):
        """The compositor's picture of its whole output, as a Pixbuf."""
        before = set(self.shots.iterdir())
        result = subprocess.run(["weston-screenshooter"], env=self.environment, cwd=str(self.shots),
                                capture_output=True, text=True, timeout=20)
        if result.returncode != 0:
            raise AssertionError("weston-screenshooter failed: " + result.stdout + result.stderr)
        new = sorted(set(self.shots.iterdir()) - before)
        if len(new) != 1:
            raise AssertionError("weston-screenshooter wrote %d files" % len(new))
        # One picture per second at most carries the same name: keep each under its own.
        kept = self.shots / ("shot-%03d.png" % len(before))
        new[0].rename(kept)
        return GdkPixbuf.Pixbuf.new_from_file(str(kept))

    def close(self):
        # QUILLMAR_KEEP_SCREENSHOTS=DIR keeps the run's pictures and weston's log, to look at.
        keep = os.environ.get("QUILLMAR_KEEP_SCREENSHOTS")
        if keep:
            target = Path(tempfile.mkdtemp(prefix="wayland-", dir=keep))
            shutil.copytree(self.shots, target, dirs_exist_ok=True)
            if self.weston_log.exists():
                shutil.copy(self.weston_log, target)
        for name, proc, log in reversed(self._processes):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(10)
            log.close()
        self._processes = []
