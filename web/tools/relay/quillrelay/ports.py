"""The serial ports a printer may be on, named the way a user knows them, and
a watch on the device folder that tells when one comes or goes."""

import ctypes
import fnmatch
import os
import re
import select
import threading

from .common import log, log_error

DEFAULT_FOLDER = "/dev"
DEFAULT_PATTERNS = ("ttyACM*", "ttyUSB*")

# inotify(7)
IN_ATTRIB = 0x004
IN_MOVED_FROM = 0x040
IN_MOVED_TO = 0x080
IN_CREATE = 0x100
IN_DELETE = 0x200
IN_DELETE_SELF = 0x400
IN_MOVE_SELF = 0x800
WATCH_MASK = IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF


def pretty_id(name):
    """"usb-Prusa_Research_Original_Prusa_i3_MK3_CZPX1234-if00" reads as
    "Prusa Research Original Prusa i3 MK3 CZPX1234"."""
    text = re.sub(r"^(usb|pci|platform)-", "", name)
    text = re.sub(r"-if[0-9a-fA-F]+(-port\d+)?$", "", text)
    text = re.sub(r"[_\s]+", " ", text).strip()
    return text or name


def _natural(text):
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", text)]


class PortFinder:
    """Lists the devices in ``folder`` whose names match ``patterns``, each
    with its persistent name from the by-id folder (udev's
    /dev/serial/by-id), which stays the same when the board comes back as
    another device."""

    def __init__(self, folder=DEFAULT_FOLDER, patterns=DEFAULT_PATTERNS, by_id=None):
        self.folder = folder
        self.patterns = tuple(patterns)
        self.by_id = by_id or os.path.join(folder, "serial", "by-id")
        self._lock = threading.Lock()
        self._current = None  # kept up to date while a watcher runs

    def scan(self):
        try:
            names = [n for n in os.listdir(self.folder)
                     if any(fnmatch.fnmatchcase(n, p) for p in self.patterns)]
        except OSError:
            names = []
        ids = {}
        try:
            links = sorted(os.listdir(self.by_id))
        except OSError:
            links = []
        for link in links:
            try:
                ids.setdefault(os.path.realpath(os.path.join(self.by_id, link)), link)
            except OSError:
                pass
        ports = []
        for name in sorted(names, key=_natural):
            device = os.path.join(self.folder, name)
            try:
                ident = ids.get(os.path.realpath(device))
            except OSError:
                ident = None
            title = pretty_id(ident) if ident else device
            ports.append({
                "name": ident or device,
                "device": device,
                "fake": False,
                "id": ident,
                "title": title,
                "label": "%s — %s" % (title, device) if ident else device,
                "description": ident or "",
            })
        return ports

    def list(self):
        """The ports now, as copies the caller may change."""
        with self._lock:
            if self._current is not None:
                return [dict(p) for p in self._current]
        return self.scan()

    def _update(self):
        ports = self.scan()
        with self._lock:
            changed = ports != self._current
            self._current = ports
        return changed, ports


class _Inotify:
    def __init__(self):
        libc = ctypes.CDLL(None, use_errno=True)
        self._add = libc.inotify_add_watch
        self._add.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1 failed")

    def watch(self, path):
        """The watch descriptor: the same one again while the folder stays."""
        return self._add(self.fd, os.fsencode(path), WATCH_MASK)

    def drain(self):
        try:
            while os.read(self.fd, 65536):
                pass
        except BlockingIOError:
            pass

    def close(self):
        os.close(self.fd)


class PortWatcher:
    """Follows the device folder (and the by-id folder, once udev makes it)
    with inotify and calls ``on_change(ports)`` when the list changes.
    Where inotify is missing it looks at the folder once a second."""

    SETTLE = 0.05  # udev makes the device, then its links: take them together

    def __init__(self, finder, on_change):
        self.finder = finder
        self.on_change = on_change
        self._stop = threading.Event()
        self._wake_r, self._wake_w = os.pipe()
        self._thread = None

    def start(self):
        self.finder._update()
        self._thread = threading.Thread(target=self._run, name="port-watch", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        try:
            os.write(self._wake_w, b"x")
        except OSError:
            pass
        if self._thread is not None:
            self._thread.join(2.0)

    def _folders(self):
        # The by-id folder and the folders above it up to the device folder:
        # a watch on the parent tells when the child appears.
        chain = []
        path = self.finder.by_id
        top = os.path.abspath(self.finder.folder)
        while True:
            chain.append(path)
            if os.path.abspath(path) == top or os.path.dirname(path) == path:
                break
            path = os.path.dirname(path)
        if top not in [os.path.abspath(p) for p in chain]:
            chain.append(self.finder.folder)
        return chain

    def _run(self):
        try:
            notify = _Inotify()
        except (OSError, AttributeError) as exc:
            log_error("cannot watch %s (%s); looking at it once a second" % (self.finder.folder, exc))
            notify = None
        watches = set()
        try:
            while not self._stop.is_set():
                if notify is not None:
                    added = False
                    for folder in self._folders():
                        wd = notify.watch(folder) if os.path.isdir(folder) else -1
                        if wd >= 0 and wd not in watches:
                            watches.add(wd)
                            added = True
                    # A folder watched only now may have filled before its
                    # watch began: look at once instead of waiting.
                    ready, _, _ = select.select([notify.fd, self._wake_r], [], [], 0 if added else 30.0)
                    if self._stop.is_set():
                        return
                    if notify.fd in ready:
                        self._stop.wait(self.SETTLE)
                        notify.drain()
                else:
                    if self._stop.wait(1.0):
                        return
                changed, ports = self.finder._update()
                if changed:
                    log("serial ports now: %s" % (", ".join(
                        "%s (%s)" % (p["device"], p["id"]) if p["id"] else p["device"] for p in ports) or "none"))
                    self.on_change(ports)
        finally:
            if notify is not None:
                notify.close()
