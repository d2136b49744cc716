#!/usr/bin/env bash
# Installs what is missing, builds, and opens Quillmar driving the relay's simulated printer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
export QUILLMAR_FAKE_PORT="${QUILLMAR_FAKE_PORT:-Simulated printer}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No desktop session (a server or a container): show the window on a virtual display, with
  # a session bus of its own so that nothing waits for desktop services that are not there.
  exec xvfb-run -a -s "-screen 0 1600x1000x24" \
    dbus-run-session --config-file=scripts/dbus-session.conf -- build/bin/quillmar "$@"
fi
exec build/bin/quillmar "$@"
