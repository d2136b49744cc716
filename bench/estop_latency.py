#!/usr/bin/env python3
"""Emergency-stop latency: from sending the request to the simulated printer's
emergency parser seeing M112, while a print is in a long move.  The relay runs
in this process (its package, its HTTP server, its simulated printer behind a
pseudo-terminal), so both moments are read from one monotonic clock.

    python3 bench/estop_latency.py [--runs 20]

Each run is taken from the stop button (POST /api/printer/emergency-stop) and
from the console (POST /api/console with "M 112").  Target: under 100 ms, max.
"""

import argparse
import http.client
import json
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

RELAY_DIR = Path(__file__).resolve().parents[1] / "web" / "tools" / "relay"
sys.path.insert(0, str(RELAY_DIR))

from quillrelay import api  # noqa: E402
from quillrelay.printer import Printer  # noqa: E402
from quillrelay.server import RelayServer  # noqa: E402
from quillrelay.simulator import simulator_factory  # noqa: E402

SLOW_FILE = b"G28\n" + b"G1 X200 F300\nG1 X0 F300\n" * 20


def post(port, path, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("POST", path, body=json.dumps(body) if body is not None else None,
                     headers={"X-Quillmar": "1", "Content-Type": "application/json"})
        resp = conn.getresponse()
        resp.read()
        return resp.status
    finally:
        conn.close()


def wait(predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    raise SystemExit("timed out")


def one_run(printer, simulators, port, path, body):
    printer.connect("Bench")
    sim = simulators[0]
    sim.emergency_at = None
    assert post(port, "/api/job", {"action": "start", "file": "slow.gcode"}) == 200
    wait(lambda: any(c.startswith("G1 X200") for c in list(sim.executed)[-3:]))
    time.sleep(0.3)  # well inside the move
    started = time.monotonic()
    status = post(port, path, body)
    answered = time.monotonic()
    wait(lambda: sim.emergency_at is not None, 5)
    wait(lambda: printer.status()["connection"]["state"] != "operational")
    return status, (sim.emergency_at - started) * 1000, (answered - started) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="quill-estop-") as tmp:
        files = Path(tmp) / "files"
        files.mkdir()
        (files / "slow.gcode").write_bytes(SLOW_FILE)
        make = simulator_factory(speed=1.0)
        simulators = []  # the one the printer makes, to read what it received

        def keep(name):
            simulators.append(make(name))
            return simulators[-1]

        printer = Printer(str(files), fake_port="Bench", make_simulator=keep, only_fake=True)
        server = RelayServer(0, printer, str(RELAY_DIR.parents[1]), 1 << 20, api.routes())
        port = server.server_address[1]
        server.allowed_hosts = {"127.0.0.1:%d" % port}
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
        results = {}
        for how, path, body in (("button", "/api/printer/emergency-stop", None),
                                ("console", "/api/console", {"command": "M 112"})):
            seen = []
            for i in range(args.runs):
                status, to_printer, to_answer = one_run(printer, simulators, port, path, body)
                if status != 200:
                    raise SystemExit("%s run %d answered %d" % (how, i, status))
                seen.append(to_printer)
                print("%-7s run %2d: M112 at the printer after %6.1f ms (answer after %6.1f ms)"
                      % (how, i + 1, to_printer, to_answer))
            results[how] = seen
        for how, seen in results.items():
            print("%-7s median %.1f ms, max %.1f ms over %d runs"
                  % (how, statistics.median(seen), max(seen), len(seen)))
        server.shutdown()
        printer.shutdown("bench")


if __name__ == "__main__":
    main()
