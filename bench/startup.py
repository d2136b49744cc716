"""Start-up time and memory of Quillmar against a bare GTK 4 + WebKitGTK floor program.

Both start the same stand-in relay (startup_relay.py): Quillmar as a copy of its binary in a
prefix of its own whose relay script is the stand-in, the floor (startup_floor.c) given the same
script. Runs alternate between the two, so that the machine's load falls on both alike. For each
run: the time from exec to the page's load event (reported by the page through the stand-in),
and, a moment after the load, the PSS of the whole process tree (the program, the relay, the web
engine's processes) from /proc/*/smaps_rollup.

    python3 bench/startup.py [--runs 7] [--settle 1.5] [--env NAME=VALUE ...] [--floor-env NAME=VALUE ...]
    python3 bench/startup.py --quick     # one run each; fails unless both loaded and were measured

Needs a display (DISPLAY), the built tree (build/bin/quillmar, build/bench/bench_startup_floor).
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]
STAND_IN = SOURCE_DIR / "bench" / "startup_relay.py"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children(pid):
    found = []
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


def tree(pid):
    found, queue = [pid], [pid]
    while queue:
        for child in children(queue.pop()):
            found.append(child)
            queue.append(child)
    return found


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def role(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            arguments = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return "gone"
    text = " ".join(arguments)
    if arguments and os.path.basename(arguments[0]).startswith("python") and "quill_relay.py" in text:
        return "relay"
    for name in ("WebKitWebProcess", "WebKitNetworkProcess", "WebKitGPUProcess", "bwrap", "xdg-dbus-proxy"):
        if name in text:
            return name
    return "app"


def prepare_prefix(root, binary):
    """The application in a prefix of its own under root: its resources, with the stand-in as
    the relay. Returns (the binary's copy, the relay script)."""
    resources = binary.resolve().parent.parent / "share" / "quillmar"
    prefix = root / "prefix"
    (prefix / "bin").mkdir(parents=True)
    shutil.copy2(binary, prefix / "bin" / "quillmar")
    shutil.copytree(resources, prefix / "share" / "quillmar", symlinks=False)
    # The icons too, as installed: the window's icon is part of the start.
    if (resources.parent / "icons").is_dir():
        shutil.copytree(resources.parent / "icons", prefix / "share" / "icons", symlinks=False)
    script = prefix / "share" / "quillmar" / "web" / "tools" / "relay" / "quill_relay.py"
    shutil.copy2(STAND_IN, script)
    return prefix / "bin" / "quillmar", script


def program_environment(root, name, report_port, assignments):
    """The environment of one program's runs, with a HOME of its own kept for all of them."""
    home = root / ("home-" + name)
    home.mkdir()
    env = dict(os.environ)
    for variable in ("QUILLMAR_PORT", "QUILLMAR_FAKE_PORT", "QUILLMAR_DUMP_MENUS", "QUILLMAR_START_TRACE"):
        env.pop(variable, None)
    env.update({
        "HOME": str(home), "XDG_DATA_HOME": str(home / "data"), "XDG_CACHE_HOME": str(home / "cache"),
        "XDG_CONFIG_HOME": str(home / "config"), "XDG_STATE_HOME": str(home / "state"),
        # No session bus for either: no uniqueness round trip, and no meeting other runs on it.
        "DBUS_SESSION_BUS_ADDRESS": "disabled:",
        "QUILLMAR_BENCH_REPORT": str(report_port),
    })
    for assignment in assignments:
        variable, _, value = assignment.partition("=")
        env[variable] = value
    return env


class Program:
    def __init__(self, name, command, environment):
        self.name = name
        self.command = command
        self.environment = environment
        self.times = []
        self.pss = []
        self.parts = {}


def spawn(command, environment, port, report, timeout):
    """Starts one program on `port`, the reports of earlier runs dropped. Returns the process."""
    environment = dict(environment, QUILLMAR_PORT=str(port))
    command = [str(part).replace("{port}", str(port)) for part in command]
    report.setblocking(False)
    try:
        while True:
            report.recv(100)
    except BlockingIOError:
        pass
    report.settimeout(timeout)
    return subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)


def wait_for_load(report, name, timeout):
    """The monotonic time of the page's load event, as the stand-in reports it."""
    try:
        return float(report.recv(100).decode().split()[1])
    except socket.timeout:
        raise RuntimeError("%s: no load event within %d s" % (name, timeout))


def stop(process, pids):
    """Ends a program and whatever of its tree (`pids`, read while it ran) is left."""
    pids = pids or tree(process.pid)
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(10)
    for pid in pids[1:]:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def run_once(program, report, port, settle, timeout):
    """One start: returns (milliseconds to load, KiB of PSS, {role: KiB}) or raises."""
    started = time.monotonic()
    process = spawn(program.command, program.environment, port, report, timeout)
    pids = []
    try:
        loaded = wait_for_load(report, program.name, timeout)
        time.sleep(settle)
        pids = tree(process.pid)
        parts = {}
        for pid in pids:
            parts[role(pid)] = parts.get(role(pid), 0) + pss_kib(pid)
        return (loaded - started) * 1000.0, sum(parts.values()), parts
    finally:
        stop(process, pids)


def spread(values):
    return "median %8.1f  min %8.1f  max %8.1f  iqr %6.1f" % (
        statistics.median(values), min(values), max(values),
        (statistics.quantiles(values, n=4)[2] - statistics.quantiles(values, n=4)[0]) if len(values) > 1 else 0.0)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=7, help="measured runs of each program (default 7)")
    parser.add_argument("--warm-up", type=int, default=1, help="unmeasured runs of each first (default 1)")
    parser.add_argument("--settle", type=float, default=1.5, help="seconds after the load before PSS is read")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds to wait for a load event")
    parser.add_argument("--quick", action="store_true", help="one run each, no warm-up; exit 1 unless both measured")
    parser.add_argument("--binary", type=Path, default=SOURCE_DIR / "build" / "bin" / "quillmar")
    parser.add_argument("--floor", type=Path, default=SOURCE_DIR / "build" / "bench" / "bench_startup_floor")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="set for both programs (e.g. QUILLMAR_RENDERER=gl)")
    parser.add_argument("--floor-env", action="append", default=[], metavar="NAME=VALUE",
                        help="set for the floor only (e.g. GSK_RENDERER=cairo)")
    options = parser.parse_args()
    if options.quick:
        options.runs, options.warm_up, options.settle = 1, 0, 0.5
    if "DISPLAY" not in os.environ and "WAYLAND_DISPLAY" not in os.environ:
        sys.exit("startup.py: needs a display (run under xvfb-run)")

    root = Path(tempfile.mkdtemp(prefix="quillmar-startup-"))
    report = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        report.bind(("127.0.0.1", 0))
        binary, script = prepare_prefix(root, options.binary)
        report_port = report.getsockname()[1]
        floor = Program("floor", [options.floor, script, "{port}"],
                        program_environment(root, "floor", report_port, options.env + options.floor_env))
        app = Program("quillmar", [binary], program_environment(root, "quillmar", report_port, options.env))

        total = options.warm_up + options.runs
        for index in range(total):
            # Alternate which goes first, so that neither always follows the other.
            order = (floor, app) if index % 2 == 0 else (app, floor)
            for program in order:
                elapsed, pss, parts = run_once(program, report, free_port(), options.settle, options.timeout)
                measured = index >= options.warm_up
                print("%s %-8s %2d: %7.1f ms  %6.1f MiB  (%s)" % (
                    "run" if measured else "warm", program.name, index, elapsed, pss / 1024.0,
                    ", ".join("%s %.1f" % (k, v / 1024.0) for k, v in sorted(parts.items()))), flush=True)
                if measured:
                    program.times.append(elapsed)
                    program.pss.append(pss / 1024.0)
                    for key, value in parts.items():
                        program.parts.setdefault(key, []).append(value / 1024.0)

        print()
        for program in (floor, app):
            print("%-8s exec -> load (ms):   %s" % (program.name, spread(program.times)))
            print("%-8s whole tree PSS (MiB): %s" % (program.name, spread(program.pss)))
            print("%-8s PSS by process (median MiB): %s" % (program.name, ", ".join(
                "%s %.1f" % (k, statistics.median(v)) for k, v in sorted(program.parts.items()))))
        time_ratio = statistics.median(app.times) / statistics.median(floor.times)
        pss_ratio = statistics.median(app.pss) / statistics.median(floor.pss)
        pss_extra = statistics.median(app.pss) - statistics.median(floor.pss)
        print("ratio    exec -> load: %.3f x floor   PSS: %.3f x floor (%+.1f MiB)" % (time_ratio, pss_ratio, pss_extra))

        if options.quick:
            ok = all(p.times and p.times[0] > 0 and p.pss and p.pss[0] > 0 for p in (floor, app))
            print("quick run: " + ("both loaded and measured" if ok else "FAILED"))
            return 0 if ok else 1
        return 0
    finally:
        report.close()
        shutil.rmtree(root, True)


if __name__ == "__main__":
    sys.exit(main())
