"""Why a serial port cannot be had: permissions and other programs holding it.

The answers name what the user can act on: the group that owns the device
and the command that adds the account to it, or the program (and its process
id, where this account may read it) that holds the port."""

import errno
import grp
import os
import pwd
import stat
import struct

LOCK_DIR = "/var/lock"
MODEM_MANAGER = "ModemManager"
MODEM_MANAGER_FIX = "sudo systemctl disable --now ModemManager"


class PortError(Exception):
    """Why a port could not be opened; ``kind`` is "permission", "busy",
    "missing", "not-serial" or "speed"."""

    def __init__(self, message, kind, command=None):
        super().__init__(message)
        self.message = message
        self.kind = kind
        self.command = command  # a command the user can run to mend it


# -- permission


def _group_name(gid):
    try:
        return grp.getgrgid(gid).gr_name
    except KeyError:
        return str(gid)


def _user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def _listed_in_group(gid):
    """Whether the account database puts this user in the group (which the
    running session may not have yet, until the next login)."""
    try:
        user = pwd.getpwuid(os.geteuid())
    except KeyError:
        return False
    if user.pw_gid == gid:
        return True
    try:
        return user.pw_name in grp.getgrgid(gid).gr_mem
    except KeyError:
        return False


def permission_error(device, exc):
    try:
        st = os.stat(device)
    except OSError:
        return PortError("Quillmar may not open %s: %s." % (device, exc.strerror or exc), "permission")
    group = _group_name(st.st_gid)
    in_session = st.st_gid == os.getegid() or st.st_gid in os.getgroups()
    group_may = (st.st_mode & 0o060) == 0o060
    if group_may and st.st_gid != 0 and not in_session:
        if _listed_in_group(st.st_gid):
            return PortError(
                "Quillmar may not open %s: it belongs to the group \"%s\", to which your account was "
                "added after you logged in. Log out and in again (or restart the computer)."
                % (device, group), "permission")
        command = "sudo usermod -aG %s $USER" % group
        return PortError(
            "Quillmar may not open %s: it belongs to the group \"%s\", which your account is not in. "
            "Run: %s, then log out and in again." % (device, group, command), "permission", command)
    return PortError(
        "Quillmar may not open %s: it belongs to the user \"%s\" and the group \"%s\" (mode %04o), "
        "which give your account no right to read and write it (%s)."
        % (device, _user_name(st.st_uid), group, stat.S_IMODE(st.st_mode), exc.strerror or exc),
        "permission")


# -- other programs


def process_name(pid, proc="/proc"):
    try:
        with open(os.path.join(proc, str(pid), "comm"), "rb") as f:
            name = f.read(64).decode("utf-8", "replace").strip()
    except OSError:
        name = ""
    return name or "an unnamed program"


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def lock_file_holder(device, lock_dir=LOCK_DIR, proc="/proc"):
    """(pid, name) of the live program whose UUCP lock file names the
    device, or None.  A lock left by a program that is gone is ignored."""
    names = {os.path.basename(device)}
    try:
        names.add(os.path.basename(os.path.realpath(device)))
    except OSError:
        pass
    for name in sorted(names):
        try:
            with open(os.path.join(lock_dir, "LCK.." + name), "rb") as f:
                data = f.read(64)
        except OSError:
            continue
        pid = None
        text = data.strip()
        if text.isdigit():
            pid = int(text)
        elif len(data) == 4:  # the old binary form
            pid = struct.unpack("=i", data)[0]
        if pid and pid > 0 and pid != os.getpid() and _alive(pid):
            return (pid, process_name(pid, proc))
    return None


def holders(device, proc="/proc", fd=None):
    """(pid, name) of every other process this account may look into that
    has the device open."""
    try:
        target = os.path.realpath(device)
        rdev = os.stat(device).st_rdev
    except OSError:
        return []
    own = os.getpid()
    found = []
    try:
        pids = [int(p) for p in os.listdir(proc) if p.isdigit()]
    except OSError:
        return []
    for pid in sorted(pids):
        if pid == own:
            continue
        fd_dir = os.path.join(proc, str(pid), "fd")
        try:
            entries = os.listdir(fd_dir)
        except OSError:  # gone, or another user's process
            continue
        for entry in entries:
            path = os.path.join(fd_dir, entry)
            try:
                if os.readlink(path) != target:
                    continue
                st = os.stat(path)
            except OSError:
                continue
            if stat.S_ISCHR(st.st_mode) and st.st_rdev == rdev:
                found.append((pid, process_name(pid, proc)))
                break
    return found


def running(name, proc="/proc"):
    """Process ids of programs of this name, as /proc shows them to anyone."""
    pids = []
    try:
        entries = os.listdir(proc)
    except OSError:
        return pids
    for p in entries:
        if p.isdigit() and process_name(int(p), proc) == name:
            pids.append(int(p))
    return sorted(pids)


def _modem_manager_advice():
    return ("it probes newly plugged boards as if they were modems, and sends them AT commands. "
            "Wait about half a minute until it lets go, then connect again; if this computer uses "
            "no mobile-broadband modem, keep it away for good: %s" % MODEM_MANAGER_FIX)


def busy_error(device, found, proc="/proc"):
    """The message for a port another program holds.  ``found`` lists the
    (pid, name) holders that could be seen."""
    mm = [pid for pid, name in found if name == MODEM_MANAGER]
    if mm:
        return PortError("%s is in use by ModemManager (process %d): %s"
                         % (device, mm[0], _modem_manager_advice()), "busy", MODEM_MANAGER_FIX)
    if found:
        names = ", ".join("%s (process %d)" % (name, pid) for pid, name in found)
        return PortError("%s is in use by another program: %s. Close it, or disconnect it from the "
                         "printer, then connect again." % (device, names), "busy")
    mm = running(MODEM_MANAGER, proc)
    if mm:
        return PortError("%s is in use by a program this account cannot see. ModemManager is running "
                         "(process %d): %s" % (device, mm[0], _modem_manager_advice()),
                         "busy", MODEM_MANAGER_FIX)
    return PortError("%s is in use by another program, which the system does not name to this account. "
                     "Close any other printer or serial-terminal program, then connect again." % device,
                     "busy")


def is_disconnect(exc):
    """Whether an error on an open port means the device itself went away."""
    return isinstance(exc, OSError) and exc.errno in (errno.EIO, errno.ENODEV, errno.ENXIO, errno.EPIPE)
