"""The folder of stored G-code files and the names allowed in it."""

import errno
import os
import secrets
import stat
import threading
import unicodedata

from .common import ApiError

GCODE_SUFFIXES = (".gcode", ".gco", ".g")
# Room for a " (NN)" suffix below the usual 255-byte limit of file systems.
MAX_NAME_BYTES = 200


class NameTooLong(ValueError):
    pass


def clean_file_name(raw):
    """Turn any client-supplied name into a safe, flat, visible file name, or None.

    Raises NameTooLong when the result is longer than MAX_NAME_BYTES."""
    if not isinstance(raw, str):
        return None
    name = raw.replace("\\", "/").split("/")[-1]
    name = unicodedata.normalize("NFC", name)
    out = []
    for ch in name:
        if ch.isalnum() or ch in " ._-()+,[]":
            out.append(ch)
        else:
            out.append("_")
    # Spaces and dots together: ". .x" must not end up as the hidden ".x".
    name = "".join(out).lstrip(" .").rstrip()
    if not name:
        return None
    if len(name.encode("utf-8")) > MAX_NAME_BYTES:
        raise NameTooLong("the file name is longer than %d bytes" % MAX_NAME_BYTES)
    return name


def is_gcode_name(name):
    return name.lower().endswith(GCODE_SUFFIXES)


class GcodeFolder:
    """The flat folder of stored files.  Uploads are written to a temporary
    file of this process, created exclusively, and renamed into place."""

    TEMP_PREFIX = ".upload-"
    TEMP_SUFFIX = ".part"

    def __init__(self, path):
        self.path = path
        self._temps = set()
        self._temps_lock = threading.Lock()

    def ensure(self):
        os.makedirs(self.path, mode=0o700, exist_ok=True)

    def list_files(self):
        out = []
        try:
            names = os.listdir(self.path)
        except OSError:
            names = []
        for name in names:
            if name.startswith(".") or not is_gcode_name(name):
                continue
            path = os.path.join(self.path, name)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            if not stat.S_ISREG(st.st_mode):
                continue
            out.append({"name": name, "size": st.st_size, "modified": int(st.st_mtime)})
        out.sort(key=lambda f: (-f["modified"], f["name"].lower()))
        return out

    def file_path(self, name):
        try:
            clean = clean_file_name(name)
        except NameTooLong as exc:
            raise ApiError(400, str(exc))
        if clean is None or clean != name or not is_gcode_name(clean):
            raise ApiError(400, "bad file name")
        path = os.path.join(self.path, clean)
        if os.path.dirname(os.path.abspath(path)) != os.path.abspath(self.path):
            raise ApiError(400, "bad file name")
        return path

    def existing_file(self, name):
        path = self.file_path(name)
        if not os.path.isfile(path) or os.path.islink(path):
            raise ApiError(404, "no such file: %s" % name)
        return path

    def unique_name(self, name):
        stem, dot, ext = name.rpartition(".")
        candidate = name
        n = 2
        while os.path.lexists(os.path.join(self.path, candidate)):
            candidate = "%s (%d).%s" % (stem, n, ext)
            n += 1
        if len(candidate.encode("utf-8")) > MAX_NAME_BYTES:
            raise ApiError(400, "the file name is longer than %d bytes" % MAX_NAME_BYTES)
        return candidate

    # -- uploads

    def create_temp(self):
        """Open a new temporary file exclusively; returns (path, binary file)."""
        self.ensure()
        for _ in range(16):
            path = os.path.join(self.path, "%s%d-%s%s" % (
                self.TEMP_PREFIX, os.getpid(), secrets.token_hex(12), self.TEMP_SUFFIX))
            try:
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
            except FileExistsError:
                continue
            with self._temps_lock:
                self._temps.add(path)
            return path, os.fdopen(fd, "wb")
        raise OSError(errno.EEXIST, "no free temporary name")

    def drop_temp(self, path):
        with self._temps_lock:
            self._temps.discard(path)
        try:
            os.unlink(path)
        except OSError:
            pass

    def store_temp(self, path, name):
        """Move a finished upload into place under a free name; returns the name."""
        stored = self.unique_name(name)
        os.replace(path, os.path.join(self.path, stored))
        with self._temps_lock:
            self._temps.discard(path)
        return stored

    def remove_temps(self):
        """Remove the temporary files of uploads still running (shutdown)."""
        with self._temps_lock:
            paths, self._temps = list(self._temps), set()
        for path in paths:
            try:
                os.unlink(path)
            except OSError:
                pass

    def remove_stale_temps(self):
        """Remove temporary files left by relays that ended during an upload."""
        try:
            names = os.listdir(self.path)
        except OSError:
            return []
        removed = []
        for name in names:
            if not (name.startswith(self.TEMP_PREFIX) and name.endswith(self.TEMP_SUFFIX)):
                continue
            owner = name[len(self.TEMP_PREFIX):].split("-", 1)[0]
            if owner.isascii() and owner.isdigit() and int(owner) != os.getpid() and _alive(int(owner)):
                continue  # another relay's upload in progress
            try:
                os.unlink(os.path.join(self.path, name))
                removed.append(name)
            except OSError:
                pass
        return removed


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True
    return True
