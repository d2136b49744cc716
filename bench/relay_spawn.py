#!/usr/bin/env python3
"""Relay start-up time: from spawning the relay (as the application does) to
the first 200 answer on /api/info.  Prints every run and the median.

    python3 bench/relay_spawn.py [--runs 20] [--fake]

Target: median under 300 ms.
"""

import argparse
import http.client
import os
import signal
import socket
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

WEB = Path(__file__).resolve().parents[1] / "web"
RELAY = WEB / "tools" / "relay" / "quill_relay.py"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
    try:
        conn.request("GET", "/api/info", headers={"X-Quillmar": "1"})
        return conn.getresponse().status == 200
    except OSError:
        return False
    finally:
        conn.close()


def one_run(fake, home):
    port = free_port()
    args = ["/usr/bin/python3", "-I", "-B", str(RELAY), "--port", str(port)]
    if fake:
        args += ["--fake-port", "Simulated", "--only-fake", "--no-caffeinate"]
    env = dict(os.environ, HOME=home)
    start = time.monotonic()
    proc = subprocess.Popen(args, cwd=str(WEB), env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = start + 15
        while not answers(port):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("relay did not answer (exit status %s)" % proc.poll())
            time.sleep(0.005)
        return (time.monotonic() - start) * 1000
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--runs", type=int, default=20)
    p.add_argument("--fake", action="store_true", help="start with the simulated printer, as in development")
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="quill-bench-") as home:
        times = []
        for i in range(args.runs):
            ms = one_run(args.fake, home)
            times.append(ms)
            print("run %2d: %6.1f ms" % (i + 1, ms))
    print("median: %.1f ms  (min %.1f, max %.1f, %d runs%s)" % (
        statistics.median(times), min(times), max(times), len(times), ", simulated printer" if args.fake else ""))


if __name__ == "__main__":
    main()
