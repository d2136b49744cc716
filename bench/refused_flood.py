#!/usr/bin/env python3
"""What a flood of another account's connections costs the relay's own user.

The relay runs as this user (root here, as for a user who starts Quillmar with
sudo) on its simulated printer.  Another account ("nobody") opens connections
in a loop from 64 threads, each refused by the same-user check, while it also
holds thousands of idle loopback connections of its own, which fill the
kernel's socket tables.  Measured with and without the flood:

* the print's line rate: lines the relay sent per second of a long print of
  short moves, over a window;
* the emergency stop's latency on a new connection: from opening the
  connection for POST /api/printer/emergency-stop to its answer (the answer
  is written after M112 has gone to the printer);
* the page's status request on a new connection (GET /api/status).

    sudo python3 bench/refused_flood.py [--window 5] [--stops 10] [--threads 64] [--idle 10000] [--open-loop]

Target: with the flood, the line rate and the latencies within 10 % of the
figures without it.
"""

import argparse
import http.client
import json
import os
import pwd
import resource
import signal
import socket
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

WEB = Path(__file__).resolve().parents[1] / "web"
RELAY = WEB / "tools" / "relay" / "quill_relay.py"

# The other account's program: idle connections to a listener of its own
# (two table rows each), then connections to the target port in a loop, each
# sending a request and reading the answer (a refusal), or, with "nowait",
# closing at once without waiting for it.
FLOOD = r"""
import socket, sys, threading
port, threads, idle, wait = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "wait"
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4096)
held = []
for _ in range(idle):
    try:
        c = socket.create_connection(listener.getsockname())
        a, _ = listener.accept()
        held += [c, a]
    except OSError:
        break
counts = [0] * threads
def hammer(i):
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
                if wait:
                    s.recv(4096)
            counts[i] += 1
        except OSError:
            pass
for i in range(threads):
    threading.Thread(target=hammer, args=(i,), daemon=True).start()
print("ready %d" % (len(held) // 2), flush=True)
for line in sys.stdin:
    print("refused %d" % sum(counts), flush=True)
"""

# For the control: a listener of the other account's own that refuses the
# same way (one answer, then close), so that the flood loads the machine as
# much as against the relay while the relay itself does nothing for it.
SINK = r"""
import socket
answer = (b"HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
          b"Connection: close\r\n\r\n{}")
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(64)
print(listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    try:
        conn.send(answer)
        conn.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    conn.close()
"""


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        headers = {"X-Quillmar": "1"}
        if body is not None:
            headers["Content-Type"] = "application/json"
        conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, json.loads(data) if data else None
    finally:
        conn.close()


def timed(port, method, path, body=None):
    start = time.monotonic()
    status, data = request(port, method, path, body)
    return (time.monotonic() - start) * 1000, status, data


def wait(predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise SystemExit("timed out")


def connected(port):
    return request(port, "GET", "/api/status")[1]["connection"]["state"] == "operational"


def start_print(port):
    if not connected(port):
        status, _ = request(port, "POST", "/api/connection", {"action": "connect", "port": "Bench"})
        if status != 200:
            raise SystemExit("cannot reconnect: %d" % status)
    status, data = request(port, "POST", "/api/job", {"action": "start", "file": "long.gcode"})
    if status != 200:
        raise SystemExit("cannot start the print: %s" % data)
    wait(lambda: request(port, "GET", "/api/status")[1]["job"]["lines"] > 200)


def line_rate(port, window):
    start_print(port)
    first = request(port, "GET", "/api/status")[1]["job"]["lines"]
    began = time.monotonic()
    time.sleep(window)
    last = request(port, "GET", "/api/status")[1]["job"]["lines"]
    rate = (last - first) / (time.monotonic() - began)
    request(port, "POST", "/api/job", {"action": "cancel"})
    return rate


def measure(port, args, label):
    rate = line_rate(port, args.window)
    pages = [timed(port, "GET", "/api/status")[0] for _ in range(args.stops * 3)]
    stops = []
    for _ in range(args.stops):
        start_print(port)
        ms, status, _ = timed(port, "POST", "/api/printer/emergency-stop")
        if status != 200:
            raise SystemExit("emergency stop answered %d" % status)
        stops.append(ms)
        wait(lambda: not connected(port))
    print("%-8s line rate %7.0f lines/s | emergency stop median %6.1f ms, max %6.1f ms | "
          "status median %5.1f ms, max %6.1f ms"
          % (label, rate, statistics.median(stops), max(stops), statistics.median(pages), max(pages)))
    return rate, stops, pages


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--window", type=float, default=5.0, help="seconds of print per line-rate figure")
    parser.add_argument("--stops", type=int, default=10, help="emergency stops per phase")
    parser.add_argument("--threads", type=int, default=64)
    parser.add_argument("--idle", type=int, default=10000,
                        help="idle connections the other account holds (two table rows each; at most what "
                        "the open-file limit allows)")
    parser.add_argument("--sim-speed", type=float, default=1000.0)
    parser.add_argument("--open-loop", action="store_true",
                        help="the flood's threads close each connection at once instead of waiting for the answer")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run as root: the other account is played by nobody")
    nobody = pwd.getpwnam("nobody")
    with tempfile.TemporaryDirectory(prefix="quill-flood-") as tmp:
        files = Path(tmp) / "files"
        files.mkdir()
        moves = "".join("G1 X%d Y%d F30000\n" % (i % 2, i % 3) for i in range(200000))
        (files / "long.gcode").write_text("G28\nG90\n" + moves)
        port = free_port()
        relay = subprocess.Popen(
            ["/usr/bin/python3", "-I", "-B", str(RELAY), "--port", str(port), "--fake-port", "Bench",
             "--only-fake", "--no-caffeinate", "--files-dir", str(files), "--sim-speed", str(args.sim_speed)],
            cwd=str(WEB), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        helpers = []
        try:
            wait(lambda: _answers(port) and connected(port))
            cpu_before = cpu_seconds(relay.pid)
            began = time.monotonic()
            before = measure(port, args, "no flood")
            print("without the flood the relay used %.2f s of processor time in %.1f s"
                  % (cpu_seconds(relay.pid) - cpu_before, time.monotonic() - began))

            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            limit = 65536 if hard == resource.RLIM_INFINITY else min(hard, 65536)
            idle = min(args.idle, (limit - args.threads - 100) // 2)

            def as_nobody():
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
                os.setgroups([])
                os.setgid(nobody.pw_gid)
                os.setuid(nobody.pw_uid)

            def flood_phase(target, label):
                flood = subprocess.Popen(["/usr/bin/python3", "-I", "-c", FLOOD, str(target), str(args.threads),
                                          str(idle), "nowait" if args.open_loop else "wait"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                         preexec_fn=as_nobody, cwd="/")
                helpers.append(flood)
                ready = flood.stdout.readline().split()
                rows = sum(1 for table in ("/proc/net/tcp", "/proc/net/tcp6") for _ in open(table))
                flood.stdin.write("\n")
                flood.stdin.flush()
                start_count = int(flood.stdout.readline().split()[1])
                began = time.monotonic()
                cpu_before = cpu_seconds(relay.pid)
                figures = measure(port, args, label)
                flood.stdin.write("\n")
                flood.stdin.flush()
                refused = int(flood.stdout.readline().split()[1]) - start_count
                spent = cpu_seconds(relay.pid) - cpu_before
                elapsed = time.monotonic() - began
                print("    %d threads of nobody, %s idle connections held, %d rows in the kernel's tables; "
                      "%d refused connections (%.0f a second); the relay used %.2f s of processor time in %.1f s"
                      % (args.threads, ready[1] if len(ready) > 1 else "?", rows, refused, refused / elapsed,
                         spent, elapsed))
                flood.kill()
                flood.wait()
                return figures, refused, spent, elapsed

            sink = subprocess.Popen(["/usr/bin/python3", "-I", "-c", SINK], stdout=subprocess.PIPE, text=True,
                                    preexec_fn=as_nobody, cwd="/")
            helpers.append(sink)
            sink_port = int(sink.stdout.readline())
            control = flood_phase(sink_port, "control")[0]
            during, refused, spent, elapsed = flood_phase(port, "flood")

            def change(a, b):
                return (a / b - 1) * 100
            for name, figures in (("control (the flood hits nobody's own listener)", control),
                                  ("flood at the relay", during)):
                print("%s: line rate %+.1f %%, emergency stop median %+.1f %%, status median %+.1f %% "
                      "against no flood" % (name, change(figures[0], before[0]),
                                            change(statistics.median(figures[1]), statistics.median(before[1])),
                                            change(statistics.median(figures[2]), statistics.median(before[2]))))
            print("the relay's own share (flood at the relay against the control): line rate %+.1f %%, "
                  "emergency stop median %+.1f %%, status median %+.1f %%"
                  % (change(during[0], control[0]),
                     change(statistics.median(during[1]), statistics.median(control[1])),
                     change(statistics.median(during[2]), statistics.median(control[2]))))
        finally:
            for helper in helpers:
                helper.kill()
                helper.wait()
            relay.send_signal(signal.SIGTERM)
            relay.wait(20)


def _answers(port):
    try:
        return request(port, "GET", "/api/info")[0] == 200
    except OSError:
        return False


if __name__ == "__main__":
    main()
