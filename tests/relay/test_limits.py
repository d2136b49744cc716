"""The relay near its limits: a full disk, the open-file limit, temporary
upload files left by uploads that never finished."""

import os
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest
from pathlib import Path

from relay_harness import RelayProcess, wait_until


def temp_files(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith(".upload-"))


class UploadTempFileTest(unittest.TestCase):

    def test_leftovers_of_ended_relays_are_removed_at_start(self):
        folder = Path(tempfile.mkdtemp(prefix="quill-files-"))
        self.addCleanup(shutil.rmtree, folder, True)
        ended = subprocess.Popen(["true"])
        ended.wait()
        stale = ".upload-%d-0123456789abcdef01234567.part" % ended.pid
        live = ".upload-%d-0123456789abcdef01234567.part" % os.getpid()  # a running relay's upload
        for name in (stale, live, ".upload-junk.part"):
            (folder / name).write_bytes(b"G28\n")
        relay = RelayProcess(fake=False, files=folder)
        self.addCleanup(relay.close)
        relay.wait_ready()
        self.assertEqual(temp_files(folder), [live])
        self.assertEqual(relay.stop(), 0)

    def test_an_upload_cut_short_by_the_stop_leaves_no_file(self):
        relay = RelayProcess(fake=False)
        self.addCleanup(relay.close)
        relay.wait_ready()
        with socket.create_connection(("127.0.0.1", relay.port)) as s:
            s.sendall(b"POST /api/files?name=big.gcode HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                      b"X-Quillmar: 1\r\nContent-Length: 100000\r\n\r\nG28\n" % relay.port)
            names = wait_until(lambda: temp_files(relay.files), 10, what="the temporary file")
            # Private and unguessable.
            self.assertRegex(names[0], r"^\.upload-\d+-[0-9a-f]{24}\.part$")
            self.assertEqual(os.stat(relay.files / names[0]).st_mode & 0o777, 0o600)
            self.assertEqual(relay.stop(signal.SIGTERM), 0)
        self.assertEqual(os.listdir(relay.files), [])

    def test_a_full_disk_is_507_and_keeps_nothing(self):
        limit = 256 * 1024

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        relay = RelayProcess(fake=False, preexec_fn=small_files)
        self.addCleanup(relay.close)
        relay.wait_ready()
        r = relay.upload("huge.gcode", b"G1 X1\n" * (limit // 3))
        self.assertEqual(r.status, 507, r)
        self.assertIn("error", r.json())
        self.assertEqual(os.listdir(relay.files), [])
        self.assertEqual(relay.upload("small.gcode", b"G28\n").status, 201)
        self.assertEqual(relay.stop(), 0)


class ConnectionLimitTest(unittest.TestCase):

    def test_the_page_loads_while_idle_connections_fill_the_table(self):
        def few_files():
            resource.setrlimit(resource.RLIMIT_NOFILE, (160, 160))
        relay = RelayProcess(fake=False, preexec_fn=few_files)
        self.addCleanup(relay.close)
        relay.wait_ready()
        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])
        for _ in range(300):
            idle.append(socket.create_connection(("127.0.0.1", relay.port)))
        for path in ("/", "/api/status", "/api/files"):
            with self.subTest(path):
                self.assertEqual(relay.get(path).status, 200)
        open_fds = len(os.listdir("/proc/%d/fd" % relay.proc.pid))
        self.assertLess(open_fds, 160)
        self.assertNotIn("Traceback", relay.output())
        self.assertEqual(relay.stop(), 0)


if __name__ == "__main__":
    unittest.main()
