"""Where the start goes: Quillmar's start against the floor's, step by step and process by process.

Runs each program as startup.py does (same prefix, stand-in relay, environment), with
QUILLMAR_START_TRACE naming a file that the program, the floor and the stand-in relay append
their steps to. After the page's load event it reads, for every process of the tree, when it
started (/proc/PID/stat, 10 ms resolution), the processor time it has used so far and its PSS.
Prints, per program, the median over the runs of each step's time since exec, then each
process's start, processor time and PSS.

    xvfb-run -a -s "-screen 0 1600x1000x24" python3 bench/startup_trace.py [--runs 5] \\
        [--env NAME=VALUE ...] [--floor-env NAME=VALUE ...] [--against OTHER-QUILLMAR-BINARY]

With --against, another build of Quillmar (one that marks the same steps) takes the floor's place.
"""
import argparse
import os
import shutil
import socket
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from startup import (SOURCE_DIR, free_port, pss_kib, prepare_prefix,  # noqa: E402
                     program_environment, role, spawn, stop, tree, wait_for_load)

TICKS = os.sysconf("SC_CLK_TCK")


def process_times(pid):
    """(seconds since boot when it started, processor seconds used) of one process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the command's closing parenthesis: field 3 is the state, so utime (14) is index 11.
    return int(fields[19]) / TICKS, (int(fields[11]) + int(fields[12])) / TICKS


def pss_by_mapping(pid):
    """{mapping: KiB of PSS} of one process, from /proc/PID/smaps: files by name, the rest as
    [heap], [stack] or [anonymous]."""
    found = {}
    name = None
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                head = line.split(None, 5)
                if head and "-" in head[0] and not head[0].endswith(":"):
                    name = head[5].strip() if len(head) > 5 else "[anonymous]"
                    name = os.path.basename(name) if name.startswith("/") else name
                elif head and head[0] == "Pss:":
                    found[name] = found.get(name, 0) + int(head[1])
    except OSError:
        pass
    return found


def run_traced(name, command, environment, report, settle, timeout, trace_path):
    """One start. Returns ({step: ms since exec}, {role: (start ms, cpu ms, PSS MiB)},
    {mapping: KiB of the application process's PSS})."""
    trace_path.unlink(missing_ok=True)
    environment = dict(environment, QUILLMAR_START_TRACE=str(trace_path))
    started_boot = time.clock_gettime(time.CLOCK_BOOTTIME)
    started = time.monotonic()
    process = spawn(command, environment, free_port(), report, timeout)
    pids = []
    try:
        wait_for_load(report, name, timeout)
        time.sleep(settle)
        pids = tree(process.pid)
        processes = {}
        for pid in pids:
            try:
                start, cpu = process_times(pid)
            except OSError:
                continue
            key = role(pid)
            # Several processes of one role (bwrap's two) count as one: the first start, the sum.
            first, used, pss = processes.get(key, (float("inf"), 0.0, 0.0))
            processes[key] = (min(first, (start - started_boot) * 1000.0), used + cpu * 1000.0,
                              pss + pss_kib(pid) / 1024.0)
        maps = pss_by_mapping(process.pid)
        steps = {}
        for line in trace_path.read_text().splitlines():
            when, pid, heap, step = line.split(" ", 3)
            # The first time a step is marked counts (the relay serves /api/info more than once).
            steps.setdefault(step, ((float(when) - started) * 1000.0, None if heap == "-" else int(heap) / 1024.0))
        return steps, processes, maps
    finally:
        stop(process, pids)


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=1.5)
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--binary", type=Path, default=SOURCE_DIR / "build" / "bin" / "quillmar")
    parser.add_argument("--floor", type=Path, default=SOURCE_DIR / "build" / "bench" / "bench_startup_floor")
    parser.add_argument("--against", type=Path, help="another Quillmar build to compare with, in the floor's place")
    parser.add_argument("--mappings", type=int, default=25, help="rows of the PSS-by-mapping table")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    parser.add_argument("--floor-env", action="append", default=[], metavar="NAME=VALUE")
    options = parser.parse_args()
    if "DISPLAY" not in os.environ and "WAYLAND_DISPLAY" not in os.environ:
        sys.exit("startup_trace.py: needs a display (run under xvfb-run)")

    root = Path(tempfile.mkdtemp(prefix="quillmar-trace-"))
    report = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        report.bind(("127.0.0.1", 0))
        binary, script = prepare_prefix(root, options.binary)
        report_port = report.getsockname()[1]
        if options.against:
            (root / "against").mkdir()
            other, _ = prepare_prefix(root / "against", options.against)
            reference = ("before", [other], program_environment(root, "before", report_port, options.env))
        else:
            reference = ("floor", [options.floor, script, "{port}"],
                         program_environment(root, "floor", report_port, options.env + options.floor_env))
        programs = [reference, ("quillmar", [binary], program_environment(root, "quillmar", report_port, options.env))]
        results = {name: ([], [], []) for name, _, _ in programs}
        # One unmeasured start each first, then they alternate.
        for index in range(options.runs + 1):
            order = programs if index % 2 == 0 else list(reversed(programs))
            for name, command, environment in order:
                steps, processes, maps = run_traced(name, command, environment, report, options.settle,
                                              options.timeout, root / "trace")
                if index > 0:
                    results[name][0].append(steps)
                    results[name][1].append(processes)
                    results[name][2].append(maps)

        print("load average during the runs: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
        for name, (step_runs, process_runs, _) in results.items():
            print("\n%s: median of %d runs: ms since exec (spread), heap in use, step" % (name, len(step_runs)))
            names = sorted({step for run in step_runs for step in run},
                           key=lambda step: median([run[step][0] for run in step_runs if step in run]))
            for step in names:
                values = [run[step][0] for run in step_runs if step in run]
                heaps = [run[step][1] for run in step_runs if step in run and run[step][1] is not None]
                print("  %8.1f  (%6.1f-%6.1f)  %s  %s" % (median(values), min(values), max(values),
                                                       "heap %6.1f MiB" % median(heaps) if heaps else " " * 15, step))
            print("  processes: started (ms since exec), processor time until the load + settle (ms), PSS (MiB)")
            for key in sorted({k for run in process_runs for k in run},
                              key=lambda k: median([run[k][0] for run in process_runs if k in run])):
                rows = [run[key] for run in process_runs if key in run]
                print("  %-22s start %7.1f  cpu %7.1f  pss %6.1f" % (
                    key, median([r[0] for r in rows]), median([r[1] for r in rows]), median([r[2] for r in rows])))
        print("\nthe application process's PSS by mapping (median KiB), largest differences first")
        medians = {}
        for name, (_, _, map_runs) in results.items():
            keys = {k for run in map_runs for k in run}
            medians[name] = {k: median([run.get(k, 0) for run in map_runs]) for k in keys}
        name = reference[0]
        keys = set(medians[name]) | set(medians["quillmar"])
        rows = sorted(keys, key=lambda k: -abs(medians["quillmar"].get(k, 0) - medians[name].get(k, 0)))
        for key in rows[:options.mappings]:
            other_kib, app_kib = medians[name].get(key, 0), medians["quillmar"].get(key, 0)
            print("  %+8.0f  %s %8.0f  quillmar %8.0f  %s" % (app_kib - other_kib, name, other_kib, app_kib, key))
        return 0
    finally:
        report.close()
        shutil.rmtree(root, True)


if __name__ == "__main__":
    sys.exit(main())
