#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Display tests need an X server, so each
# CTest run happens under xvfb-run, with a private session bus that starts no desktop services on
# demand (see scripts/dbus-session.conf). Then the checked build (AddressSanitizer and
# UndefinedBehaviorSanitizer, scripts/build-sanitized.sh) runs the unit, integration and display
# tests again, and each fuzz target for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
scripts/build-sanitized.sh

# Whatever the tests (and the toolkits under them) write outside the checkout lands in a fresh
# folder of the run's own: a home folder, XDG folders and temporary files, removed at the end.
# It lies under /tmp, where WebKit's web-process sandbox lets the page see chosen files.
# Nothing is read from or left in the user's home or /.
run_root="$(mktemp -d /tmp/qm-test.XXXXXX)"
trap 'rm -rf "$run_root"' EXIT

# Runs a command with its own home, XDG and temporary folders under the run's folder, its own
# virtual display (the first free one from FIRST_DISPLAY on) and its own session bus. The display
# never resets: by default an X server resets whenever its last client leaves, and refuses the
# connections that come in meanwhile, so that a test's application, started right after the
# previous one ended, failed now and then with "cannot open display". Names are
# short: without XDG_RUNTIME_DIR, WebKit puts its bus proxy's socket in the cache folder, which
# the tests and the start-up benchmark make deep under TMPDIR, and a socket's path has 107 bytes.
on_own_seat() {
  local name="$1" first_display="$2"
  shift 2
  local home="$run_root/$name/home"
  mkdir -p "$home" "$run_root/$name/tmp"
  env -u XDG_RUNTIME_DIR HOME="$home" TMPDIR="$run_root/$name/tmp" XDG_CONFIG_HOME="$home/.config" \
    XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" \
    xvfb-run -a -n "$first_display" -s "-screen 0 1600x1000x24 -noreset" \
    dbus-run-session --config-file=scripts/dbus-session.conf -- "$@"
}

# Tests bound to a display (display tests, the built binary driven from outside, the start-up
# benchmark) take the keyboard focus, so one display runs them one at a time. They mostly wait
# (on the web process, on the other processes they start), so two halves of them run at once,
# each on a display and session bus of its own. Each half is a test folder of its own that names
# the build's tests, so the CTest runs keep separate records. Runs in the background; the log of
# each half goes to the run's folder, and `wait_for_halves` waits for both and shows them.
halves=()
halves_named=""
start_halves() {
  local seat="$1" build="$2" tests="$3" labels="$4"
  shift 4
  halves=()
  halves_named="$build"
  for half in 1 2; do
    local folder="$build/display-tests-$half"
    mkdir -p "$folder"
    printf 'subdirs("%s")\n' "$PWD/$tests" >"$folder/CTestTestfile.cmake"
    on_own_seat "$seat$half" $((100 + 20 * half)) ctest --test-dir "$folder" --output-on-failure \
      -L "$labels" -I "$half,,2" "$@" >"$run_root/${build}-display-tests-$half.log" 2>&1 &
    halves+=("$!")
  done
}
wait_for_halves() {
  for half in 1 2; do
    wait "${halves[$((half - 1))]}" || status=$?
    echo "== $halves_named: display-bound tests, half $half of 2"
    cat "$run_root/${halves_named}-display-tests-$half.log"
  done
}

status=0
# The normal build: the display-bound halves beside the rest, which runs on a display of its own
# too (the relay's page tests load pages in WebKit) without taking any focus. The test lists are
# made first, once: each CTest run would otherwise list the fresh test programs itself, and three
# at once wrote the same list files over each other (tests ran twice, or not at all).
ctest --test-dir build -N >/dev/null
start_halves nd build build 'gui|e2e|bench' "$@"
on_own_seat n 99 ctest --test-dir build --output-on-failure -j"$(nproc)" -LE 'gui|e2e|bench' "$@" || status=$?
wait_for_halves

# The checked build: first what needs no display and the fuzz targets, then its display tests
# (they run instrumented code, so they get the machine to themselves).
on_own_seat c 99 ctest --test-dir build-sanitized --output-on-failure -j"$(nproc)" \
  -L 'unit|integration|fuzz' "$@" || status=$?
start_halves cd build-sanitized build-sanitized/tests gui "$@"
wait_for_halves
exit "$status"
