"""The relay's pages and JSON API, and the route table that leads to them."""

import errno
import json
import math
import os
import re
import time
import urllib.parse

from .common import VERSION, ApiError, log, log_error
from .gcode import parse_words
from .files import NameTooLong, clean_file_name, is_gcode_name
from .portsettings import parse_speed
from .serialport import OFFERED_SPEEDS
from .server import Route


STATIC_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".mjs": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".json": "application/json",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".ico": "image/x-icon",
    ".gcode": "text/plain; charset=utf-8",
    ".txt": "text/plain; charset=utf-8",
    ".woff2": "font/woff2",
}


TEMPERATURE_LIMITS = {"hotend": 275, "bed": 120}


def _number(body, key, low, high, required=True, default=None):
    value = body.get(key, default)
    if value is None:
        if required:
            raise ApiError(400, "%s is required" % key)
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not _finite(value):
        raise ApiError(400, "%s must be a number" % key)
    if not low <= value <= high:
        raise ApiError(400, "%s must be between %g and %g" % (key, low, high))
    return value


def _finite(value):
    try:
        return math.isfinite(value)
    except OverflowError:  # an integer too large for a float
        return False


def _string(body, key, max_len=200):
    value = body.get(key)
    if not isinstance(value, str) or not value:
        raise ApiError(400, "%s must be a non-empty string" % key)
    if len(value) > max_len:
        raise ApiError(400, "%s is too long" % key)
    return value


# -- static pages


def _serve_file(handler, path, content_type, attachment_name=None):
    try:
        st = os.stat(path)
        handle = open(path, "rb")
    except OSError:
        raise ApiError(404, "not found")
    with handle:
        handler.send_response(200)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(st.st_size))
        handler.send_header("X-Content-Type-Options", "nosniff")
        if attachment_name is not None:
            quoted = urllib.parse.quote(attachment_name)
            ascii_name = attachment_name.encode("ascii", "replace").decode().replace('"', "_").replace("?", "_")
            handler.send_header("Content-Disposition",
                                "attachment; filename=\"%s\"; filename*=UTF-8''%s" % (ascii_name, quoted))
            handler.send_header("Cache-Control", "no-store")
        else:
            handler.send_header("Cache-Control", "no-cache")
        handler.end_headers()
        if handler.command == "HEAD":
            return
        # Exactly the announced length: a file that grows is cut there, one
        # that shrinks ends the connection at once, so the client sees the
        # download break instead of waiting for bytes that never come.
        left = st.st_size
        while left > 0:
            chunk = handle.read(min(left, 256 * 1024))
            if not chunk:
                handler.close_connection = True
                return
            handler.wfile.write(chunk)
            left -= len(chunk)


def get_index(h, printer):
    _serve_file(h, os.path.join(h.server.web_root, "index.html"), STATIC_TYPES[".html"])


def get_static(h, printer, rel):
    base = os.path.realpath(os.path.join(h.server.web_root, "src"))
    if "\x00" in rel:
        raise ApiError(400, "bad path")
    path = os.path.realpath(os.path.join(base, rel))
    if not path.startswith(base + os.sep) or not os.path.isfile(path):
        raise ApiError(404, "not found: /src/%s" % rel)
    ext = os.path.splitext(path)[1].lower()
    _serve_file(h, path, STATIC_TYPES.get(ext, "application/octet-stream"))


# -- API


def api_info(h, printer):
    h._json(200, {"relay": "quillmar", "version": VERSION})


def api_status(h, printer):
    h._json(200, printer.status())


def api_events(h, printer):
    h.close_connection = True
    h.send_response(200)
    h.send_header("Content-Type", "text/event-stream")
    h.send_header("Cache-Control", "no-store")
    h.send_header("Connection", "close")
    h.end_headers()
    if h.command == "HEAD":
        return
    h.wfile.write(b"retry: 1000\n\n")
    seen_version = -1
    try:
        seen_console = int((h.query.get("console") or ["0"])[0])
    except ValueError:
        seen_console = 0
    last_write = 0.0
    while not printer.shutting_down:
        version, lines = printer.wait_for_change(seen_version, seen_console, 1.0)
        now = time.monotonic()
        out = []
        if version != seen_version:
            seen_version = version
            out.append("event: status\ndata: %s\n\n" % json.dumps(printer.status()))
        if lines:
            seen_console = lines[-1]["n"]
            out.append("event: console\ndata: %s\n\n" % json.dumps(lines[-200:]))
        if not out and now - last_write > 15:
            out.append(": keep-alive\n\n")
        if out:
            h.wfile.write("".join(out).encode("utf-8"))
            h.wfile.flush()
            last_write = now
        time.sleep(0.2)  # at most five updates a second


def api_connection(h, printer):
    h._json(200, {"connection": printer.status()["connection"], "ports": printer.ports()})


def api_connection_change(h, printer):
    body = h.json_body()
    action = body.get("action")
    if action == "connect":
        port = body.get("port")
        if port is not None and not isinstance(port, str):
            raise ApiError(400, "port must be a string")
        speed = body.get("speed")
        if speed is not None:
            speed = parse_speed(speed)
            if speed is None:
                raise ApiError(400, "speed must be auto or one of %s" % ", ".join(map(str, OFFERED_SPEEDS)))
        h._json(200, printer.connect(port, speed))
    elif action == "disconnect":
        printer.disconnect()
        h._json(200, printer.status())
    else:
        raise ApiError(400, "action must be connect or disconnect")


def api_files(h, printer):
    h._json(200, {"files": printer.files.list_files(), "printing": printer.busy_file()})


def api_upload(h, printer):
    raw_name = (h.query.get("name") or [""])[0] or h.headers.get("X-File-Name", "")
    try:
        name = clean_file_name(urllib.parse.unquote(raw_name))
    except NameTooLong as exc:
        raise ApiError(400, str(exc))
    if name is None:
        raise ApiError(400, "the upload needs a file name (?name=...)")
    if not is_gcode_name(name):
        raise ApiError(415, "only G-code files (.gcode, .gco, .g) can be stored")
    length = h.content_length(h.server.max_upload)
    folder = printer.files
    try:
        tmp, out = folder.create_temp()
    except OSError as exc:
        raise _storage_error(exc)
    try:
        with out:
            remaining = length
            while remaining:
                chunk = h.read_body(min(remaining, 256 * 1024))
                if not chunk:
                    raise ApiError(400, "the upload ended early")
                remaining -= len(chunk)
                try:
                    out.write(chunk)
                except OSError as exc:
                    h.close_connection = True
                    raise _storage_error(exc)
        stored = printer.store_upload(tmp, name)
    except BaseException:
        folder.drop_temp(tmp)
        raise
    log("stored upload %s (%d bytes)" % (stored, length))
    h._json(201, {"name": stored, "size": length})


def _storage_error(exc):
    if exc.errno in (errno.ENOSPC, errno.EDQUOT):
        return ApiError(507, "there is no room left on the disk for this file")
    log_error("cannot store an upload: %s" % (exc.strerror or exc))
    return ApiError(507 if exc.errno == errno.EFBIG else 500, "cannot store the file: %s" % (exc.strerror or exc))


def api_download(h, printer, name):
    path = printer.files.existing_file(name)
    head = (h.query.get("head") or [None])[0]
    if head is None:
        _serve_file(h, path, "text/plain; charset=utf-8", attachment_name=name)
        return
    # The first bytes, shown inline as a preview.
    if not (head.isascii() and head.isdigit()) or not 1 <= int(head) <= 65536:
        raise ApiError(400, "head must be between 1 and 65536")
    with open(path, "rb") as f:
        data = f.read(int(head))
    h.send_response(200)
    h.send_header("Content-Type", "text/plain; charset=utf-8")
    h.send_header("Content-Length", str(len(data)))
    h.send_header("Cache-Control", "no-store")
    h.send_header("X-Content-Type-Options", "nosniff")
    h.end_headers()
    if h.command != "HEAD":
        h.wfile.write(data)


def api_delete(h, printer, name):
    printer.delete_file(name)
    h._json(200, {"deleted": name})


def api_rename(h, printer, name):
    body = h.json_body()
    printer.files.existing_file(name)  # an unknown file is named before a bad new name
    wanted = _string(body, "name", 200)
    try:
        new = clean_file_name(wanted)
    except NameTooLong as exc:
        raise ApiError(400, str(exc))
    if new is None:
        raise ApiError(400, "bad file name")
    if not is_gcode_name(new):
        raise ApiError(400, "the new name must end in .gcode, .gco or .g")
    printer.rename_file(name, new)
    h._json(200, {"name": new})


def api_job(h, printer):
    body = h.json_body()
    action = body.get("action")
    if action == "start":
        h._json(200, printer.start_job(_string(body, "file")))
    elif action in ("pause", "resume", "cancel"):
        h._json(200, printer.job_action(action))
    else:
        raise ApiError(400, "action must be start, pause, resume or cancel")


def api_temperature(h, printer):
    body = h.json_body()
    heater = body.get("heater")
    if not isinstance(heater, str) or heater not in TEMPERATURE_LIMITS:
        raise ApiError(400, "heater must be hotend or bed")
    target = _number(body, "target", 0, TEMPERATURE_LIMITS[heater])
    h._json(200, printer.set_temperature(heater, target))


def api_jog(h, printer):
    body = h.json_body()
    printer.require_manual_control()
    moves = []
    for axis in "xyz":
        value = _number(body, axis, -500, 500, required=False)
        if value:
            moves.append((axis, value))
    if not moves:
        raise ApiError(400, "give at least one of x, y, z")
    feed = _number(body, "feed", 60, 30000, required=False, default=3000)
    h._json(200, printer.jog(moves, feed))


def api_home(h, printer):
    body = h.json_body()
    printer.require_manual_control()
    axes = body.get("axes", "xyz")
    if not isinstance(axes, str) or not axes or any(a not in "xyz" for a in axes.lower()):
        raise ApiError(400, "axes must be letters from x, y, z")
    h._json(200, printer.home(axes))


def api_extrude(h, printer):
    body = h.json_body()
    printer.require_manual_control()
    amount = _number(body, "amount", -100, 100)
    h._json(200, printer.extrude(amount))


def api_fan(h, printer):
    body = h.json_body()
    speed = _number(body, "speed", 0, 100)
    h._json(200, printer.set_fan(speed))


def api_motors_off(h, printer):
    h._json(200, printer.motors_off())


def api_emergency(h, printer):
    h._json(200, printer.emergency_stop())


def api_console(h, printer):
    try:
        after = int((h.query.get("after") or ["0"])[0])
    except ValueError:
        raise ApiError(400, "after must be a number")
    lines, last = printer.console_after(after)
    h._json(200, {"lines": lines, "last": last})


def api_console_send(h, printer):
    body = h.json_body()
    text = _string(body, "command", 120).strip()
    if not text or any(ord(c) < 32 or ord(c) > 126 for c in text):
        raise ApiError(400, "one line of printable ASCII, please")
    # Firmware reads "M 112" as M112 and "N 5" as a line number.
    if re.match(r"[Nn]\s*[-+]?\d", text) or "*" in text:
        raise ApiError(400, "line numbers and checksums are added by the relay")
    code = parse_words(text)[0]
    if code == "M112":
        return api_emergency(h, printer)
    if code == "M110":
        raise ApiError(400, "M110 is managed by the relay")
    printer.send_console(text)
    h._json(200, {"queued": text})


def routes():
    """The relay's route table, tried in order; the server is given it when it is made."""
    return [
        Route("GET", r"/(?:index\.html)?", get_index),
        Route("GET", r"/src/(.+)", get_static),
        Route("GET", r"/api/info", api_info),
        Route("GET", r"/api/status", api_status),
        Route("GET", r"/api/events", api_events),
        Route("GET", r"/api/connection", api_connection),
        Route("POST", r"/api/connection", api_connection_change),
        Route("GET", r"/api/files", api_files),
        Route("POST", r"/api/files", api_upload),
        Route("GET", r"/api/files/([^/]+)", api_download),
        Route("DELETE", r"/api/files/([^/]+)", api_delete),
        Route("POST", r"/api/files/([^/]+)/rename", api_rename),
        Route("POST", r"/api/job", api_job),
        Route("POST", r"/api/printer/temperature", api_temperature),
        Route("POST", r"/api/printer/jog", api_jog),
        Route("POST", r"/api/printer/home", api_home),
        Route("POST", r"/api/printer/extrude", api_extrude),
        Route("POST", r"/api/printer/fan", api_fan),
        Route("POST", r"/api/printer/motors-off", api_motors_off),
        Route("POST", r"/api/printer/emergency-stop", api_emergency),
        Route("GET", r"/api/console", api_console),
        Route("POST", r"/api/console", api_console_send),
    ]
