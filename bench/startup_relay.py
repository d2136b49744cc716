"""Stand-in relay for the start-up benchmark (startup.py).

Started the way the application starts its relay (python3 -I -B SCRIPT --port N ...). It answers
/api/info as a relay of the application, /api/status with no print, and serves one page: text
long enough to scroll, a running animation, and a script that reports the page's load event. The
report goes back here (POST /loaded) and on, as one UDP datagram "loaded MONOTONIC-SECONDS", to
the port in QUILLMAR_BENCH_REPORT, where the benchmark listens.
"""
import time

STARTED = time.monotonic()

import argparse
import json
import os
import socket
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROWS = "\n".join(
    "<tr><td>%d</td><td>Layer %d</td><td>%.2f mm</td><td>%d s</td></tr>" % (n, n, n * 0.2, n * 7)
    for n in range(1, 301))

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Stand-in relay</title>
<style>
body { background: #1c1c1e; color: #e5e5ea; font: 15px system-ui, sans-serif; margin: 0; }
header { position: sticky; top: 0; background: #2c2c2e; padding: 12px 20px; display: flex; gap: 16px;
         align-items: center; }
.spinner { width: 28px; height: 28px; border: 4px solid #48484a; border-top-color: #0a84ff;
           border-radius: 50%%; animation: spin 1s linear infinite; }
@keyframes spin { to { transform: rotate(360deg); } }
.bar { height: 8px; background: #0a84ff; width: 40%%; animation: grow 2s ease-in-out infinite alternate; }
@keyframes grow { to { width: 90%%; } }
main { padding: 20px; }
table { border-collapse: collapse; width: 100%%; }
td { border-bottom: 1px solid #3a3a3c; padding: 6px 10px; }
</style></head>
<body>
<header><div class="spinner"></div><strong>Stand-in printer</strong><div style="flex:1"><div class="bar"></div></div>
<span id="clock">0</span></header>
<main><h1>Print layers</h1><table>%s</table></main>
<script>
let frames = 0;
const clock = document.getElementById('clock');
const tick = () => { frames += 1; clock.textContent = String(frames); requestAnimationFrame(tick); };
requestAnimationFrame(tick);
window.addEventListener('load', () => { fetch('/loaded', { method: 'POST' }); });
</script>
</body></html>
""" % ROWS


def mark(step, when=None):
    """Appends a step to the start trace (QUILLMAR_START_TRACE), as the programs do."""
    path = os.environ.get("QUILLMAR_START_TRACE")
    if path:
        with open(path, "a") as trace:
            trace.write("%.6f %d - %s\n" % (time.monotonic() if when is None else when, os.getpid(), step))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, kind, body):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        mark("relay serves GET " + self.path)
        if self.path == "/api/info":
            self.answer(200, "application/json", json.dumps({"relay": "quillmar", "version": "stand-in"}).encode())
        elif self.path == "/api/status":
            self.answer(200, "application/json", json.dumps({"job": None}).encode())
        elif self.path == "/":
            self.answer(200, "text/html; charset=utf-8", PAGE.encode())
        else:
            self.answer(404, "text/plain", b"not here")

    def do_POST(self):
        if self.path == "/loaded":
            now = time.monotonic()
            mark("relay hears the load event", now)
            report = os.environ.get("QUILLMAR_BENCH_REPORT")
            if report:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    s.sendto(("loaded %.6f" % now).encode(), ("127.0.0.1", int(report)))
            self.answer(204, "text/plain", b"")
        else:
            self.answer(404, "text/plain", b"not here")

    def log_message(self, *arguments):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    options, _ = parser.parse_known_args()
    mark("relay interpreter started", STARTED)
    server = ThreadingHTTPServer(("127.0.0.1", options.port), Handler)
    mark("relay listening")
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
