#!/usr/bin/env bash
# Configures and builds into ./build (bin/quillmar and share/quillmar mirror the installed layout).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/configure.sh
configure build -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
cmake --build build -j"$(nproc)"
