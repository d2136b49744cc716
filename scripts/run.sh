#!/usr/bin/env bash
# Installs what is missing, builds, and opens Quillmar driving the relay's simulated printer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
export QUILLMAR_FAKE_PORT="${QUILLMAR_FAKE_PORT:-Simulated printer}"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec build/bin/quillmar "$@"
fi

# No desktop session (a server or a container): the window goes on a virtual display, with a
# session bus of its own so that nothing waits for desktop services that are not there. Both
# run in sessions of their own (setsid), outside the terminal's foreground process group: Ctrl+C
# or a closed terminal reaches Quillmar alone, which stops the relay in order, and the display
# stays until Quillmar has ended. Then both go away with it.
run_dir="$(mktemp -d "${TMPDIR:-/tmp}/quillmar-run.XXXXXX")"
xvfb_pid=
bus_pid=
cleanup() {
  # Each is waited for: Xvfb removes its lock and socket as it ends, and a next run may want
  # the same display number.
  for pid in $bus_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$run_dir"
}
trap cleanup EXIT

# Waits until the file has a complete first line (a helper announces itself there), or fails
# when the helper has ended without it.
wait_for_line() {
  local file="$1" pid="$2" what="$3"
  # $(...) drops a final line feed: an empty last character is the line's end.
  until [ -s "$file" ] && [ -z "$(tail -c 1 "$file")" ]; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "run.sh: $what did not start" >&2
      return 1
    fi
    sleep 0.05
  done
}

# In a script, a command started with & stays in the script's process group without leading
# it, so setsid makes the new session in place: $! below is the helper itself.
#
# Only clients with this cookie may use the display, as with xvfb-run. Xvfb picks a free
# display number itself (-displayfd) and announces it when it is ready. The server takes every
# cookie in its file, whatever display an entry names; the clients' entry for the number it
# picked is added once it is known.
export XAUTHORITY="$run_dir/Xauthority"
: >"$XAUTHORITY"
cookie="$(mcookie)"
xauth -q -f "$XAUTHORITY" add ":0" . "$cookie"
setsid Xvfb -displayfd 3 -auth "$XAUTHORITY" -screen 0 1600x1000x24 -nolisten tcp \
  3>"$run_dir/display" </dev/null >"$run_dir/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for_line "$run_dir/display" "$xvfb_pid" "the virtual display (Xvfb)" || { cat "$run_dir/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$run_dir/display")"
xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"

setsid dbus-daemon --nofork --config-file=scripts/dbus-session.conf --print-address=3 \
  3>"$run_dir/bus" </dev/null >/dev/null 2>&1 &
bus_pid=$!
wait_for_line "$run_dir/bus" "$bus_pid" "the session bus (dbus-daemon)"
export DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$run_dir/bus")"

# The port as Quillmar reads it: a decimal number from 1 to 65535, else the default.
port=48852
if [[ "${QUILLMAR_PORT:-}" =~ ^\+?0*([0-9]{1,5})$ ]] && ((10#${BASH_REMATCH[1]} >= 1 && 10#${BASH_REMATCH[1]} <= 65535)); then
  port=$((10#${BASH_REMATCH[1]}))
fi
echo "Quillmar runs on the virtual display $DISPLAY; its page is at http://127.0.0.1:$port/ meanwhile. Ctrl+C quits."

# From here on, Ctrl+C and a closed terminal reach Quillmar too, which ends in order: this
# script waits for it and then tidies up, instead of ending first and taking the display away
# from under it.
trap ':' INT HUP
# The accessibility bus lives in a desktop session. Without one, GTK and the web engine's page
# process would only warn that they cannot reach it; an empty address keeps the latter from trying.
status=0
GTK_A11Y=none WEBKIT_A11Y_BUS_ADDRESS= build/bin/quillmar "$@" || status=$?
exit "$status"
