#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Display tests need an X server,
# so the whole CTest run happens under xvfb-run, with a private session bus that starts no
# desktop services on demand (see scripts/dbus-session.conf). Then the checked build
# (AddressSanitizer and UndefinedBehaviorSanitizer, scripts/build-sanitized.sh) runs the unit
# and integration tests again, and each fuzz target for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
scripts/build-sanitized.sh

# Whatever the tests (and the toolkits under them) write outside the checkout lands in one
# fresh folder of the run's own: a home folder, XDG folders and temporary files, removed at the
# end. It lies under /tmp, where WebKit's web-process sandbox lets the page see chosen files.
# Nothing is read from or left in the user's home or /.
run_root="$(mktemp -d /tmp/quillmar-test-run.XXXXXX)"
trap 'rm -rf "$run_root"' EXIT
mkdir -p "$run_root/home" "$run_root/tmp"
export HOME="$run_root/home" TMPDIR="$run_root/tmp"
export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache" XDG_DATA_HOME="$HOME/.local/share" \
  XDG_STATE_HOME="$HOME/.local/state"
unset XDG_RUNTIME_DIR

status=0
xvfb-run -a -s "-screen 0 1600x1000x24" \
  dbus-run-session --config-file=scripts/dbus-session.conf -- ctest --test-dir build --output-on-failure -j"$(nproc)" "$@" \
  || status=$?
xvfb-run -a -s "-screen 0 1600x1000x24" \
  dbus-run-session --config-file=scripts/dbus-session.conf -- ctest --test-dir build-sanitized --output-on-failure \
  -j"$(nproc)" -L 'unit|integration|fuzz' "$@" || status=$?
exit "$status"
