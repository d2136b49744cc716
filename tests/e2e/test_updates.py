"""Software updates in the built binary: a copy built with a feed and a signing key checks the
feed on its own once a day, offers a newer version in its window and keeps only a download
whose signature checks out; the opt-out variable turns all of it off."""
import http.server
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

from app_harness import BINARY, BUNDLED_WEB, PrivateDisplay, QuillmarApp, needs_display, wait_until

SIGN_TOOL = BINARY.parent / "quillmar-sign-update"
RELEASE = bytes(range(256)) * 4000


class FeedServer:
    """The publisher's server on loopback: the feed and the download, and a record of requests."""

    def __init__(self, test):
        self.routes = {}
        self.requests = []
        # Paths whose body stops halfway until the test ends, as a slow download would.
        self.stalled = set()
        release_stalled = threading.Event()
        test.addCleanup(release_stalled.set)
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                body = server.routes.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.path in server.stalled:
                    self.wfile.write(body[:len(body) // 2])
                    self.wfile.flush()
                    release_stalled.wait()
                    return
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        test.addCleanup(self.httpd.shutdown)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.httpd.server_address[1], path)


@needs_display
class Updates(unittest.TestCase):
    def private_bus(self):
        """A private session bus: the web engine's sandbox cannot start without a reachable one."""
        config = Path(__file__).resolve().parents[2] / "scripts/dbus-session.conf"
        bus = subprocess.Popen(["dbus-daemon", "--config-file=%s" % config, "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (bus.kill(), bus.wait(), bus.stdout.close()))
        return bus.stdout.readline().strip()

    def copy_with_feed(self, name, feed_path):
        """A copy of the application built with the feed at `feed_path` of the server and its key."""
        prefix = self.root / name
        (prefix / "bin").mkdir(parents=True)
        shutil.copy2(BINARY, prefix / "bin/quillmar")
        shutil.copytree(BUNDLED_WEB, prefix / "share/quillmar/web")
        (prefix / "share/quillmar/info.json").write_text(json.dumps({
            "version": "0.1.0", "updateFeed": self.server.url(feed_path), "updatePublicKey": self.public_key}))
        return prefix

    def setUp(self):
        self.bus = self.private_bus()
        self.root = Path(tempfile.mkdtemp(prefix="quillmar-updates-"))
        self.addCleanup(shutil.rmtree, self.root, True)
        self.server = FeedServer(self)
        key_file = self.root / "release.key"
        self.public_key = subprocess.run([str(SIGN_TOOL), "generate-key", str(key_file)], check=True,
                                    capture_output=True, text=True).stdout.strip()
        release = self.root / "quillmar_0.9.0_amd64.deb"
        release.write_bytes(RELEASE)
        feed = subprocess.run([str(SIGN_TOOL), "sign", str(key_file), str(release), "0.9.0",
                               self.server.url("/quillmar_0.9.0_amd64.deb"), self.server.url("/notes.html")],
                              check=True, capture_output=True).stdout
        self.server.routes = {"/feed.json": feed, "/quillmar_0.9.0_amd64.deb": RELEASE}
        self.prefix = self.copy_with_feed("prefix", "/feed.json")

    def test_the_scheduled_check_offers_the_new_version_and_keeps_the_verified_download(self):
        display = PrivateDisplay(self)
        app = QuillmarApp(self, binary=self.prefix / "bin/quillmar", bus=self.bus, display=display)
        wait_until(lambda: "/feed.json" in self.server.requests, 30, "the scheduled check")
        record = app.home / ".local/state/quillmar/last-update-check"
        wait_until(record.exists, 10, "the time of the check to be kept")
        self.assertLess(abs(int(record.read_text()) - time.time()), 120)

        window = wait_until(lambda: app.search("--onlyvisible", "--name", "^Software Update$"),
                            20, "the update window")[0]
        # Return takes the default button, Download.
        app.xdotool("windowfocus", "--sync", window).check_returncode()
        app.xdotool("key", "--clearmodifiers", "Return").check_returncode()
        kept = app.home / ".cache/quillmar/updates/quillmar_0.9.0_amd64.deb"
        wait_until(lambda: kept.exists() and kept.read_bytes() == RELEASE, 20, "the verified download")
        self.assertEqual([p.name for p in kept.parent.iterdir()], [kept.name], "renamed into place, nothing left beside it")
        self.assertIsNone(app.proc.poll())

    def test_a_download_cut_off_by_quitting_leaves_nothing_under_the_final_name(self):
        """Quit while the download is under way: the partial file has a hidden name of its own,
        never the package's name, and the next start removes it."""
        self.server.stalled.add("/quillmar_0.9.0_amd64.deb")
        display = PrivateDisplay(self)
        app = QuillmarApp(self, binary=self.prefix / "bin/quillmar", bus=self.bus, display=display)
        window = wait_until(lambda: app.search("--onlyvisible", "--name", "^Software Update$"),
                            30, "the update window")[0]
        app.xdotool("windowfocus", "--sync", window).check_returncode()
        app.xdotool("key", "--clearmodifiers", "Return").check_returncode()  # Download
        folder = app.home / ".cache/quillmar/updates"
        partial = folder / (".quillmar_0.9.0_amd64.deb.%d.part" % app.proc.pid)
        wait_until(lambda: partial.exists() and partial.stat().st_size == len(RELEASE) // 2, 20,
                   "the first half of the download")

        app.send(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0, app.output())
        self.assertEqual(sorted(p.name for p in folder.iterdir()), [partial.name], "only the partial file is left")

        # The next start, with the same home folder, removes it.
        again = QuillmarApp(self, binary=self.prefix / "bin/quillmar", bus=self.bus, display=display,
                            env={name: app.environment[name] for name in
                                 ("HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME")})
        wait_until(lambda: not partial.exists(), 20, "the leftover to be removed")
        self.assertIsNone(again.proc.poll())
        self.assertEqual(list(folder.iterdir()), [])

    def test_with_the_opt_out_variable_the_feed_is_never_asked(self):
        app = QuillmarApp(self, binary=self.prefix / "bin/quillmar", bus=self.bus, env={"QUILLMAR_NO_UPDATES": ""})
        app.window_id()
        # A copy without the variable, started after it, on its own bus and with a feed of its
        # own: once its scheduled check has asked, the first one's would have asked too.
        witness = QuillmarApp(self, binary=self.copy_with_feed("witness", "/witness-feed.json") / "bin/quillmar",
                              bus=self.private_bus())
        wait_until(lambda: "/witness-feed.json" in self.server.requests, 60, "the other copy's scheduled check")
        self.assertIsNone(witness.proc.poll())
        self.assertIsNone(app.proc.poll())
        self.assertEqual([path for path in self.server.requests if path != "/witness-feed.json"], [])
        self.assertFalse((app.home / ".local/state/quillmar").exists())


if __name__ == "__main__":
    unittest.main()
