#!/usr/bin/env bash
# Constant-time check: runs every operation of tests/ct/ct_check under Valgrind
# memcheck with its secrets marked undefined (CTest label ct); any branch or
# memory index on a secret fails. The canary operations leak on purpose and
# must be reported, which shows the check works.
# usage: scripts/ct-check.sh BUILD_DIR   (a configured, non-sanitizer build)
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
command -v valgrind >/dev/null || { echo "valgrind is missing (scripts/deps.sh test installs it)" >&2; exit 1; }
ninja -C "$build" ct_check
n=$(ctest --test-dir "$build" -N -L ct | sed -n 's/^Total Tests: //p')
if [ "${n:-0}" -eq 0 ]; then
  echo "no constant-time tests in $build (configure it with valgrind installed)" >&2
  exit 1
fi
ctest --test-dir "$build" -L ct -j "$(nproc)" --output-on-failure
