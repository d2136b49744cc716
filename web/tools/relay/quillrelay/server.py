"""HTTP plumbing: the listening server, request checks, bodies and routing."""

import array
import errno
import json
import os
import re
import resource
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from .common import MAX_JSON_BODY, VERSION, ApiError, log_error
from .peers import socket_owner


class RelayServer(ThreadingHTTPServer):
    """Serves the relay on 127.0.0.1 to the user who runs it, and only to them.

    Connections are counted; beyond ``max_connections`` a connection is
    answered 503 at once, so descriptors stay free for the printer, the
    files and the page's own requests near the open-file limit."""

    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 64
    RESERVED_FDS = 64

    def __init__(self, port, printer, web_root, max_upload, routes, max_connections=None):
        """``routes``: the route table (Route entries), tried in order."""
        self.relay_port = port
        self.printer = printer
        self.routes = tuple(routes)
        self.web_root = os.path.abspath(web_root)
        self.max_upload = max_upload
        self.allowed_hosts = {"127.0.0.1:%d" % port, "localhost:%d" % port}
        self.owner_uid = os.geteuid()
        self.max_connections = max_connections or self._default_max_connections()
        self._connections = threading.BoundedSemaphore(self.max_connections)
        self._idle = {}  # connections waiting for their next request line
        self._idle_lock = threading.Lock()
        self.gatekeeper = None
        super().__init__(("127.0.0.1", port), RelayHandler)

    @classmethod
    def _default_max_connections(cls):
        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft == resource.RLIM_INFINITY:
            soft = 4096
        return max(8, min(256, (soft - cls.RESERVED_FDS) // 2))

    def get_request(self):
        try:
            return super().get_request()
        except OSError as exc:
            if exc.errno in (errno.EMFILE, errno.ENFILE):
                time.sleep(0.05)  # the backlog keeps the client waiting; do not spin
            raise

    def process_request(self, request, client_address):
        if not self._connections.acquire(blocking=False):
            # Make room by closing the connection that has waited longest
            # for a request, so that a page reload still gets through.
            self._close_longest_idle()
            if not self._connections.acquire(timeout=1.0):
                _answer_and_close(request, 503, "too many connections to the relay")
                self.shutdown_request(request)
                return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._connections.release()
            raise

    # -- the gatekeeper process

    def start_gatekeeper(self):
        """Let a process of its own accept the connections and refuse other
        users (see gatekeeper.py); it hands the relay's user's connections
        over through a Unix socket, served by serve_gatekept."""
        mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gatekeeper.py")
        try:
            self.gatekeeper = subprocess.Popen(
                [sys.executable, "-I", "-B", script, str(self.socket.fileno()), str(theirs.fileno()),
                 str(self.owner_uid)],
                pass_fds=(self.socket.fileno(), theirs.fileno()), stdin=subprocess.DEVNULL,
                start_new_session=False)
        finally:
            theirs.close()
        self._channel = mine
        self._gate_open = True

    def serve_gatekept(self):
        from .gatekeeper import unpack_address
        space = socket.CMSG_SPACE(struct.calcsize("i"))
        while self._gate_open:
            try:
                data, ancillary, _, _ = self._channel.recvmsg(16, space)
            except OSError:
                break
            fds = []
            for level, kind, payload in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    fds.extend(array.array("i", payload[:len(payload) - len(payload) % 4]))
            if not data and not fds:
                break  # the gatekeeper ended
            for fd in fds:
                request = socket.socket(fileno=fd)
                if len(data) < 6 or request.family != socket.AF_INET:
                    request.close()
                    continue
                request.setblocking(True)
                client_address = unpack_address(data)
                try:
                    self.process_request(request, client_address)
                except Exception:
                    self.handle_error(request, client_address)
                    self.shutdown_request(request)

    def stop_gatekept(self):
        """Close the channel (which ends the gatekeeper) and wait for it, so
        that the port is free when the relay has ended."""
        self._gate_open = False
        try:
            self._channel.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._channel.close()
        try:
            self.gatekeeper.wait(2.0)
        except subprocess.TimeoutExpired:
            self.gatekeeper.kill()
            self.gatekeeper.wait()

    def mark_idle(self, sock, idle):
        with self._idle_lock:
            if idle:
                self._idle[sock] = time.monotonic()
            else:
                self._idle.pop(sock, None)

    def _close_longest_idle(self):
        with self._idle_lock:
            if not self._idle:
                return
            sock = min(self._idle, key=self._idle.get)
            del self._idle[sock]
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._connections.release()

    def verify_request(self, request, client_address):
        # In the accepting thread, before a thread, a connection slot or a
        # byte of the request is given: the connection must come from a live
        # socket of the user who runs the relay.  One exact kernel look-up,
        # so a flood of strangers costs the print and the page next to nothing.
        try:
            owner = socket_owner(client_address[:2], request.getsockname()[:2])
        except OSError:
            owner = None
        if owner != self.owner_uid:
            try:
                # Small enough for the empty send buffer of a fresh connection.
                request.setblocking(False)
                request.send(_FORBIDDEN)
            except OSError:
                pass
            return False
        return True

    ACCEPT_BATCH = 64

    def server_activate(self):
        super().server_activate()
        # Accept what is waiting in a loop (below), never blocking on it.
        self.socket.setblocking(False)

    def _handle_request_noblock(self):
        # socketserver takes one connection per wake-up of its loop; a flood
        # of strangers would make every connection pay for a wake-up.
        for _ in range(self.ACCEPT_BATCH):
            try:
                request, client_address = self.get_request()
            except OSError:
                return  # nothing more waiting (EAGAIN), or the descriptors ran out
            request.setblocking(True)
            if self.verify_request(request, client_address):
                try:
                    self.process_request(request, client_address)
                except Exception:
                    self.handle_error(request, client_address)
                    self.shutdown_request(request)
                except BaseException:
                    self.shutdown_request(request)
                    raise
            else:
                self.shutdown_request(request)

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionError, TimeoutError)):
            return
        log_error("request from %s failed: %r" % (client_address[0], exc))


def _answer(status, message):
    body = json.dumps({"error": message}).encode("utf-8")
    head = ("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n"
            % (status, BaseHTTPRequestHandler.responses.get(status, ("Error",))[0], len(body)))
    return head.encode("ascii") + body


_FORBIDDEN = _answer(403, "this relay only serves the user who started it")


def _answer_and_close(sock, status, message):
    """A complete JSON answer on a connection whose request is never read."""
    try:
        sock.settimeout(1.0)
        sock.sendall(_answer(status, message))
        sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass


class Route:
    """One entry of the route table: requests with this method whose path
    matches the whole pattern go to ``handler(request_handler, printer,
    *groups)``.  A mutating route (by default any but GET and HEAD) needs the
    page's marker header or a same-origin request."""

    __slots__ = ("method", "regex", "handler", "mutating")

    def __init__(self, method, pattern, handler, mutating=None):
        self.method = method
        self.regex = re.compile("^" + pattern + "$")
        self.handler = handler
        self.mutating = method not in ("GET", "HEAD") if mutating is None else mutating

    def __repr__(self):
        return "<Route %s %s %s>" % (self.method, self.regex.pattern, self.handler.__name__)


def _reject_constant(value):
    raise ValueError("not a number: %s" % value)


class RelayHandler(BaseHTTPRequestHandler):
    server_version = "QuillRelay/" + VERSION
    sys_version = ""
    protocol_version = "HTTP/1.1"
    timeout = 60
    error_content_type = "application/json"

    # -- plumbing

    def log_message(self, fmt, *args):
        pass

    # A refused body is read and dropped, up to these bounds, after the answer
    # has gone out: closing with unread bytes would make the kernel reset the
    # connection, and a client still sending would never read the answer.
    DRAIN_LIMIT = 256 * 1024 * 1024
    DRAIN_TIME = 10.0

    def finish(self):
        try:
            super().finish()
        finally:
            left = getattr(self, "_body_left", 0)
            if left is None:
                headers = getattr(self, "headers", None)
                left = self.DRAIN_LIMIT if headers is not None and self._has_body_headers() else 0
            if left:
                self._drain(left)

    def _drain(self, left):
        sock = self.connection
        try:
            sock.shutdown(socket.SHUT_WR)  # the answer is complete: the client sees its end
            deadline = time.monotonic() + self.DRAIN_TIME
            left = min(left, self.DRAIN_LIMIT)
            while left > 0:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    break
                sock.settimeout(min(1.0, remaining))
                try:
                    chunk = sock.recv(min(left, 1 << 20))
                except socket.timeout:
                    continue
                if not chunk:
                    break
                left -= len(chunk)
        except OSError:
            pass

    def handle_one_request(self):
        self.server.mark_idle(self.connection, True)
        try:
            super().handle_one_request()
        finally:
            self.server.mark_idle(self.connection, False)

    def parse_request(self):
        # The request line is in: this connection is busy, not idle.
        self.server.mark_idle(self.connection, False)
        self._body_left = None
        self._answered = False
        if not super().parse_request():
            return False
        if int(self.request_version[5:].split(".")[0]) < 1:
            # An HTTP/0.9 answer is the bare body, without status or headers: a
            # client could not tell an error from a page.
            self.send_error(400, "unsupported HTTP version")
            return False
        return True

    def send_response(self, code, message=None):
        self._answered = True
        super().send_response(code, message)

    def end_headers(self):
        # No page of the relay may be shown inside another site's frame.
        self.send_header("X-Frame-Options", "DENY")
        self.send_header("Content-Security-Policy", "frame-ancestors 'none'")
        super().end_headers()

    def send_error(self, code, message=None, explain=None):
        # Also used by the base class for malformed request lines and headers.
        if code == 505:
            code, message = 400, "unsupported HTTP version"
        elif code == 501:
            # A method nobody here knows is the client's mistake, not ours.
            code, message = 400, "unsupported method"
        if self.request_version == "HTTP/0.9":
            # An unreadable request line leaves the 0.9 default, which would
            # suppress the status line and headers of the answer.
            self.request_version = "HTTP/1.0"
        try:
            self.close_connection = True
            self._json(code, {"error": message or self.responses.get(code, ("error",))[0]},
                       headers={"Connection": "close"})
        except OSError:
            pass

    def _json(self, status, obj, headers=None):
        body = json.dumps(obj).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        self._dispatch("GET")

    def do_HEAD(self):
        self._dispatch("HEAD")

    def do_POST(self):
        self._dispatch("POST")

    def do_PUT(self):
        self._dispatch("PUT")

    def do_DELETE(self):
        self._dispatch("DELETE")

    def do_PATCH(self):
        self._dispatch("PATCH")

    def do_OPTIONS(self):
        self._dispatch("OPTIONS")

    @property
    def origin(self):
        return "http://" + (self.headers.get("Host") or "")

    def _dispatch(self, method):
        printer = self.server.printer
        allowed = []
        try:
            host = (self.headers.get("Host") or "").strip().lower()
            if host not in self.server.allowed_hosts:
                raise ApiError(403, "this relay only answers requests for 127.0.0.1:%d"
                               % self.server.relay_port)
            self.body_framing()
            try:
                url = urllib.parse.urlsplit(self.path)
            except ValueError:
                raise ApiError(400, "malformed address")
            path = url.path
            self.query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
            for entry in self.server.routes:
                match = entry.regex.match(path)
                if not match:
                    continue
                if entry.method != method and not (method == "HEAD" and entry.method == "GET"):
                    allowed.append(entry.method)
                    continue
                if entry.mutating:
                    marker = self.headers.get("X-Quillmar")
                    origin = self.headers.get("Origin")
                    if marker != "1" and origin != "http://" + host:
                        raise ApiError(403, "changes need the X-Quillmar header or a same-origin request")
                args = [urllib.parse.unquote(g, errors="strict") for g in match.groups()]
                entry.handler(self, printer, *args)
                break
            else:
                if allowed:
                    raise ApiError(405, "method %s is not allowed here" % method)
                raise ApiError(404, "not found: %s" % path)
        except ApiError as exc:
            headers = {}
            if exc.status == 405:
                headers["Allow"] = ", ".join(sorted(set(allowed)))
            if exc.status == 403:
                self.close_connection = True
            self._answer_error(exc.status, exc.message, headers)
        except UnicodeDecodeError:
            self._answer_error(400, "bad characters in the address")
        except (ConnectionError, TimeoutError):
            self.close_connection = True
            return
        except Exception as exc:
            log_error("%s %s failed: %r" % (method, self.path[:200], exc))
            self.close_connection = True
            self._answer_error(500, "internal error")
        self.finish_body()

    def _answer_error(self, status, message, headers=None):
        if self._answered:
            # Part of an answer is out already; only closing is honest now.
            self.close_connection = True
            return
        try:
            self._json(status, {"error": message}, headers)
        except OSError:
            self.close_connection = True

    # -- bodies
    #
    # The body is framed once per request and read only through read_body, so
    # whatever a handler leaves unread is drained or the connection is closed:
    # no byte of it is ever taken for a further request.

    def body_framing(self):
        """Bytes of body still to read; raises ApiError for bad framing."""
        if self._body_left is not None:
            return self._body_left
        if self.headers.get("Transfer-Encoding"):
            self.close_connection = True
            raise ApiError(411, "send a Content-Length, not a chunked body")
        values = self.headers.get_all("Content-Length") or []
        if not values:
            self._body_left = 0
            return 0
        lengths = set()
        for value in values:
            value = value.strip()
            if not value.isdigit() or not value.isascii():
                self.close_connection = True
                raise ApiError(400, "bad Content-Length")
            lengths.add(int(value))
        if len(lengths) != 1:
            self.close_connection = True
            raise ApiError(400, "conflicting Content-Length headers")
        self._body_left = lengths.pop()
        return self._body_left

    def content_length(self, limit):
        length = self.body_framing()
        if length > limit:
            self.close_connection = True
            raise ApiError(413, "the body is larger than %d bytes" % limit)
        return length

    def read_body(self, size):
        size = min(size, self.body_framing())
        data = self.rfile.read(size) if size else b""
        self._body_left -= len(data)
        if len(data) != size:
            self.close_connection = True
        return data

    def finish_body(self):
        left = self._body_left
        if left is None:
            # Refused before its framing was looked at.
            if self._has_body_headers():
                self.close_connection = True
            return
        if left == 0 or self.close_connection:
            return
        if left > MAX_JSON_BODY:
            self.close_connection = True  # drained after the answer, in finish()
            return
        try:
            while self._body_left > 0 and not self.close_connection:
                if not self.read_body(self._body_left):
                    break
        except (OSError, ValueError):
            self.close_connection = True

    def _has_body_headers(self):
        return bool(self.headers.get("Content-Length") or self.headers.get("Transfer-Encoding"))

    def json_body(self):
        length = self.content_length(MAX_JSON_BODY)
        data = self.read_body(length)
        if len(data) != length:
            raise ApiError(400, "the body ended early")
        if not data.strip():
            raise ApiError(400, "a JSON object is required")
        try:
            obj = json.loads(data.decode("utf-8"), parse_constant=_reject_constant)
        except (ValueError, UnicodeDecodeError, RecursionError) as exc:
            raise ApiError(400, "malformed JSON: %s" % str(exc)[:120])
        if not isinstance(obj, dict):
            raise ApiError(400, "a JSON object is required")
        return obj
