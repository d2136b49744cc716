"""Names shared by every part of the relay: version, limits, logging, the API error."""

import sys
import threading
import time


VERSION = "1.0.0"
DEFAULT_PORT = 48852
DEFAULT_MAX_UPLOAD = 256 * 1024 * 1024
MAX_JSON_BODY = 64 * 1024
# Marlin's MAX_CMD_SIZE: a line, its number, checksum and terminating character.
DEFAULT_LINE_BUFFER = 96
SAFETY_COMMANDS = (
    ("M104 S0", "hotend off"),
    ("M140 S0", "bed off"),
    ("M107", "fan off"),
    ("M84", "motors off"),
)


_log_lock = threading.Lock()


def _stamp():
    t = time.time()
    return time.strftime("%H:%M:%S", time.localtime(t)) + ".%03d" % int((t % 1) * 1000)


def log(message):
    with _log_lock:
        try:
            sys.stdout.write("%s relay: %s\n" % (_stamp(), message))
            sys.stdout.flush()
        except (OSError, ValueError):
            pass


def log_error(message):
    with _log_lock:
        try:
            sys.stderr.write("%s relay: error: %s\n" % (_stamp(), message))
            sys.stderr.flush()
        except (OSError, ValueError):
            pass


class ApiError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message
