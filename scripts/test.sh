#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Display tests need an X server,
# so the whole CTest run happens under xvfb-run (with its own session bus for GApplication).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
cd build
exec xvfb-run -a -s "-screen 0 1600x1000x24" \
  dbus-run-session -- ctest --output-on-failure -j"$(nproc)" "$@"
