#!/usr/bin/env python3
"""Quillmar relay.

Owns the printer's serial link and serves the web interface and a small JSON
API on 127.0.0.1.  Standard library only: it runs as
``/usr/bin/python3 -I -B quill_relay.py --port N`` with the web folder as the
working directory.

The program lives in the ``quillrelay`` package beside this script:

* common: version, limits, logging, the API error
* gcode: protocol framing, command words, printer reports, file lines
* files: the folder of stored G-code files, names and uploads
* simulator: a Marlin-like printer behind a pseudo-terminal
* link: the host side of the line protocol over any tty
* printer: connection, printer state, console, shutdown; the one way the
  handlers change the printer.  It holds its job control (jobs: print jobs,
  pause, resume, cancel) and the state both share (state)
* server, peers, api: HTTP plumbing, routing and the same-user check, and the
  pages and JSON API with the route table given to the server
"""

import argparse
import errno
import os
import signal
import sys
import threading

# Isolated mode (-I) leaves the script's own folder off the import path.
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

from quillrelay import api  # noqa: E402
from quillrelay.common import (DEFAULT_LINE_BUFFER, DEFAULT_MAX_UPLOAD, DEFAULT_PORT, VERSION,  # noqa: E402
                               ApiError, log, log_error)
from quillrelay.inhibitor import SleepInhibitor  # noqa: E402
from quillrelay.portaccess import LOCK_DIR  # noqa: E402
from quillrelay.ports import DEFAULT_FOLDER, DEFAULT_PATTERNS, PortFinder, PortWatcher  # noqa: E402
from quillrelay.portsettings import PortSettings, default_state_dir  # noqa: E402
from quillrelay.printer import Printer  # noqa: E402
from quillrelay.server import RelayServer  # noqa: E402
from quillrelay.simulator import FirmwareSimulator, simulator_factory  # noqa: E402


# Every signal that would end the relay and that it can catch gets the same
# orderly stop: a signal left at its default would end it without switching
# the printer off.  (Faults such as SIGSEGV cannot be handled in Python.)
STOP_SIGNALS = tuple(getattr(signal, name) for name in (
    "SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGVTALRM",
    "SIGPROF", "SIGXCPU", "SIGIO", "SIGPWR", "SIGSTKFLT") if hasattr(signal, name)) + tuple(
    range(signal.SIGRTMIN, signal.SIGRTMAX + 1) if hasattr(signal, "SIGRTMIN") else ())
SHUTDOWN_LIMIT = 4.5


def _give_up_shutdown(reason):
    log_error("shutdown (%s) did not finish in %.1f s; exiting anyway" % (reason, SHUTDOWN_LIMIT))
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        pass
    os._exit(0)


def default_files_dir():
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "quillmar", "gcodes")


def parse_args(argv):
    p = argparse.ArgumentParser(prog="quill_relay.py", description="Quillmar printer relay")
    p.add_argument("--port", type=int, default=DEFAULT_PORT, help="HTTP port on 127.0.0.1")
    p.add_argument("--fake-port", metavar="NAME", help="offer a simulated printer under this port name")
    p.add_argument("--only-fake", action="store_true", help="never touch real serial devices")
    p.add_argument("--no-caffeinate", action="store_true", help="do not hold a sleep inhibitor while printing")
    p.add_argument("--files-dir", help="where uploaded G-code is kept")
    p.add_argument("--state-dir", help="where the speed chosen for each port is kept")
    p.add_argument("--serial-dir", default=DEFAULT_FOLDER, help="the folder of serial devices")
    p.add_argument("--serial-pattern", action="append", metavar="GLOB",
                   help="names of printer ports in --serial-dir (default: %s)" % ", ".join(DEFAULT_PATTERNS))
    p.add_argument("--serial-by-id", metavar="DIR",
                   help="the folder of persistent port names (default: SERIAL_DIR/serial/by-id)")
    p.add_argument("--lock-dir", default=LOCK_DIR, help="the folder of UUCP lock files")
    p.add_argument("--max-upload", type=int, default=DEFAULT_MAX_UPLOAD, help="largest upload in bytes")
    p.add_argument("--answer-timeout", type=float, default=10.0, help="seconds without a printer reply")
    p.add_argument("--sim-speed", type=float, default=1.0, help="time factor of the simulated printer")
    p.add_argument("--sim-noise", type=int, default=0, help="garble every Nth line the simulator receives")
    p.add_argument("--sim-log", action="store_true", help="log each command the simulator executes")
    p.add_argument("--sim-fault", action="append", default=[], metavar="NAME=VALUE",
                   help="a fault of the simulated printer: %s" % ", ".join(FirmwareSimulator.FAULTS))
    p.add_argument("--line-buffer", type=int, default=DEFAULT_LINE_BUFFER,
                   help="the printer's line buffer in bytes, terminator included")
    args = p.parse_args(argv)
    faults = {}
    for item in args.sim_fault:
        name, _, value = item.partition("=")
        if name not in FirmwareSimulator.FAULTS:
            p.error("unknown --sim-fault %s" % name)
        try:
            faults[name] = float(value) if name == "report_every" else int(value)
        except ValueError:
            p.error("--sim-fault %s needs a number" % name)
    args.sim_fault = faults
    if args.line_buffer < 16:
        p.error("--line-buffer must be at least 16")
    if not 1 <= args.port <= 65535:
        p.error("--port must be between 1 and 65535")
    if args.max_upload < 1:
        p.error("--max-upload must be positive")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    web_root = os.getcwd()
    if not os.path.isfile(os.path.join(web_root, "index.html")):
        script_web = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        if os.path.isfile(os.path.join(script_web, "index.html")):
            web_root = script_web
    stop = threading.Event()
    caught = []

    def on_signal(signum, frame):
        try:
            name = signal.Signals(signum).name
        except ValueError:
            name = "signal %d" % signum
        caught.append(name)
        stop.set()

    for signum in STOP_SIGNALS:
        signal.signal(signum, on_signal)

    files_dir = os.path.abspath(args.files_dir or default_files_dir())
    finder = PortFinder(args.serial_dir, args.serial_pattern or DEFAULT_PATTERNS, args.serial_by_id)
    make_simulator = simulator_factory(speed=args.sim_speed, noise_every=args.sim_noise,
                                       echo_log=args.sim_log, faults=args.sim_fault)
    printer = Printer(files_dir, fake_port=args.fake_port, make_simulator=make_simulator,
                      only_fake=args.only_fake, inhibitor=SleepInhibitor(not args.no_caffeinate),
                      answer_timeout=args.answer_timeout, line_buffer=args.line_buffer, port_finder=finder,
                      port_settings=PortSettings(os.path.abspath(args.state_dir or default_state_dir())),
                      lock_dir=args.lock_dir)
    try:
        server = RelayServer(args.port, printer, web_root, args.max_upload, api.routes())
    except OSError as exc:
        reason = exc.strerror or str(exc)
        if exc.errno == errno.EADDRINUSE:
            reason = "the port is already in use by another program"
        sys.stderr.write("quill_relay: cannot listen on 127.0.0.1:%d: %s\n" % (args.port, reason))
        sys.stderr.flush()
        return 2
    try:
        server.start_gatekeeper()
        threading.Thread(target=server.serve_gatekept, name="http", daemon=True).start()
    except OSError as exc:
        # Still safe, only dearer under a flood: the check runs in this process.
        log_error("cannot start the gatekeeper (%s); connections are checked in the relay" % exc)
        server.gatekeeper = None
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                         name="http", daemon=True).start()
    log("Quillmar relay %s listening on http://127.0.0.1:%d/ (files in %s)" % (VERSION, args.port, files_dir))
    try:
        printer.files.ensure()
    except OSError as exc:
        log_error("cannot create %s: %s" % (files_dir, exc.strerror))
    for name in printer.files.remove_stale_temps():
        log("removed %s, left by an upload that did not finish" % name)
    if args.fake_port is not None:
        def first_connect():
            try:
                printer.connect(args.fake_port)
            except ApiError as exc:
                log_error("could not connect to %s: %s" % (args.fake_port, exc.message))
        threading.Thread(target=first_connect, name="connect", daemon=True).start()
    if not args.only_fake:
        # The port list follows the device folder; nothing connects by itself.
        PortWatcher(finder, lambda ports: printer.touch()).start()
        found = finder.list()
        if found:
            log("serial ports found: %s" % ", ".join(p["label"] for p in found))
        elif args.fake_port is None:
            log("no serial ports found; connect a printer and pick its port in the page")

    while not stop.wait(0.05):
        pass
    reason = caught[0] if caught else "stop"
    log("received %s, stopping" % reason)
    # Whatever the printer side does, the relay is gone in SHUTDOWN_LIMIT.
    watchdog = threading.Timer(SHUTDOWN_LIMIT, _give_up_shutdown, args=(reason,))
    watchdog.daemon = True
    watchdog.start()
    try:
        printer.shutdown(reason)
    except Exception as exc:  # shutting down must not fail half-way
        log_error("shutdown trouble: %r" % exc)
    if server.gatekeeper is not None:
        server.stop_gatekept()
    else:
        server.shutdown()
    server.server_close()
    log("relay stopped")
    return 0


if __name__ == "__main__":
    try:
        code = main()
    except SystemExit:
        raise
    except BaseException as exc:
        sys.stderr.write("quill_relay: unexpected failure: %s: %s\n" % (type(exc).__name__, exc))
        sys.stderr.flush()
        code = 1
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        pass
    os._exit(code)
