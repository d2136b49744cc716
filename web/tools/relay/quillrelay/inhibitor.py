"""Keeping the computer awake while a print runs."""

import os
import subprocess
import threading


class SleepInhibitor:
    """Holds a logind sleep inhibitor while a print runs, where one is available."""

    CANDIDATES = ("/usr/bin/systemd-inhibit", "/bin/systemd-inhibit")

    def __init__(self, enabled):
        self.enabled = enabled
        self.process = None
        self.lock = threading.Lock()

    def acquire(self):
        if not self.enabled:
            return
        with self.lock:
            if self.process is not None and self.process.poll() is None:
                return
            tool = next((p for p in self.CANDIDATES if os.access(p, os.X_OK)), None)
            if tool is None:
                return
            try:
                # The inhibitor lives as long as its child reads our pipe, so it
                # ends with this process however this process ends.
                self.process = subprocess.Popen(
                    [tool, "--what=sleep:idle", "--who=Quillmar", "--why=A print is running",
                     "--mode=block", "/bin/cat"],
                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                    close_fds=True)
            except OSError:
                self.process = None
                return
            # Without logind it ends at once; reap it so no zombie is left.
            threading.Thread(target=self.process.wait, daemon=True).start()

    def release(self):
        with self.lock:
            proc, self.process = self.process, None
        if proc is None:
            return
        try:
            proc.stdin.close()
        except OSError:
            pass
        try:
            proc.wait(0.3)
        except subprocess.TimeoutExpired:
            proc.kill()
            try:
                proc.wait(0.3)
            except subprocess.TimeoutExpired:
                pass
