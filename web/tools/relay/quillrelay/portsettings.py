"""The speed chosen for each port, and the one last found by Auto, kept
across runs in the relay's state folder."""

import json
import os
import threading

from .common import log_error
from .serialport import OFFERED_SPEEDS


def default_state_dir():
    base = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(base, "quillmar")


def parse_speed(value):
    """"auto" or one of the offered speeds (a number or its digits); None otherwise."""
    if value == "auto":
        return "auto"
    if isinstance(value, bool):
        return None
    if isinstance(value, str) and value.isascii() and value.isdigit():
        value = int(value)
    if isinstance(value, int) and value in OFFERED_SPEEDS:
        return value
    return None


class PortSettings:
    """ports.json: {"ports": {port name: {"speed": "auto" or N, "found": N}}}.

    Ports are known by their by-id name where they have one, so a board that
    comes back as another device keeps its speed.  A file that cannot be read
    is set aside (ports.json.unreadable) rather than overwritten."""

    FILE = "ports.json"

    def __init__(self, folder):
        self.folder = folder
        self.path = os.path.join(folder, self.FILE)
        self._lock = threading.Lock()
        self._ports = self._load()

    def _load(self):
        try:
            with open(self.path, "rb") as f:
                data = json.loads(f.read(1024 * 1024).decode("utf-8"))
            ports = data["ports"]
            if not isinstance(ports, dict):
                raise ValueError("ports is not an object")
        except FileNotFoundError:
            return {}
        except (OSError, ValueError, KeyError, TypeError) as exc:
            log_error("cannot read %s (%s); starting with no remembered speeds" % (self.path, exc))
            try:
                os.replace(self.path, self.path + ".unreadable")
            except OSError:
                pass
            return {}
        clean = {}
        for name, entry in ports.items():
            if not isinstance(entry, dict):
                continue
            speed = parse_speed(entry.get("speed"))
            found = parse_speed(entry.get("found"))
            clean[name] = {"speed": speed or "auto", "found": found if isinstance(found, int) else None}
        return clean

    def speed(self, name):
        with self._lock:
            return self._ports.get(name, {}).get("speed", "auto")

    def found(self, name):
        with self._lock:
            return self._ports.get(name, {}).get("found")

    def remember(self, name, speed=None, found=None):
        with self._lock:
            entry = self._ports.setdefault(name, {"speed": "auto", "found": None})
            before = dict(entry)
            if speed is not None:
                entry["speed"] = speed
            if found is not None:
                entry["found"] = found
            if entry == before:
                return
            data = json.dumps({"ports": self._ports}, indent=1, sort_keys=True).encode("utf-8")
        try:
            os.makedirs(self.folder, exist_ok=True)
            tmp = self.path + ".tmp"
            with open(tmp, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, self.path)
        except OSError as exc:
            log_error("cannot keep the port speeds in %s: %s" % (self.path, exc.strerror or exc))
