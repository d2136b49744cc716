#!/usr/bin/env bash
# Configures and builds the checked build into ./build-sanitized: clang, AddressSanitizer and
# UndefinedBehaviorSanitizer on all of Quillmar's code, plus the libFuzzer targets (tests/fuzz).
# -O1 and line tables only (enough for the reports' stack traces) keep it quick to build and to
# run; benchmarks are left out. It compiles as a unity build (several source files of a target
# in one compile), which parses the shared headers once per batch instead of once per file and
# halves its time; the normal build still compiles each file alone, so that one that lacks an
# include of its own fails there.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/configure.sh
configure build-sanitized -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS_SANITIZE="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -gline-tables-only" \
  -DQUILLMAR_SANITIZE=ON -DQUILLMAR_BUILD_BENCHMARKS=OFF
# By default what the test command runs there: the unit, integration and display tests and the
# fuzz targets. `scripts/build-sanitized.sh --target all` builds the application too.
if [ "$#" -eq 0 ]; then
  set -- --target quillmar_web unit_tests integration_tests gui_tests task_asan_tests wall_clock_backwards \
    CatalogFuzz HelpSearchFuzz PageCallScriptFuzz PageMessageFuzz RelayAnswerFuzz UrlPartsFuzz
fi
cmake --build build-sanitized -j"$(nproc)" "$@"
