#!/usr/bin/env bash
# Builds, then makes the Debian package from the install rules: build/package/quillmar_*.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
cpack --config build/CPackConfig.cmake -B build/package
ls build/package/*.deb
