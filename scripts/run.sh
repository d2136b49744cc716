#!/usr/bin/env bash
# Installs what is missing, builds, and opens Quillmar driving the relay's simulated printer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
export QUILLMAR_FAKE_PORT="${QUILLMAR_FAKE_PORT:-Simulated printer}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No desktop session (a server or a container): show the window on a virtual display.
  exec xvfb-run -a -s "-screen 0 1600x1000x24" build/bin/quillmar "$@"
fi
exec build/bin/quillmar "$@"
