#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Display tests need an X server,
# so the whole CTest run happens under xvfb-run, with a private session bus that starts no
# desktop services on demand (see scripts/dbus-session.conf).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec xvfb-run -a -s "-screen 0 1600x1000x24" \
  dbus-run-session --config-file=scripts/dbus-session.conf -- ctest --test-dir build --output-on-failure -j"$(nproc)" "$@"
