#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test: unit tests
# (CTest), the export check, and the real-client tests (pytest).
# QUELMO_TEST_FAST=1 skips the sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs=$(nproc)
pyjobs=$(( jobs < 4 ? jobs : 4 ))

echo "== build (warnings as errors)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELMO_STRICT=ON >/dev/null
ninja -C build

echo "== exported symbols"
scripts/check-exports.sh build/libquelmo.so

echo "== unit tests"
ctest --test-dir build -j "$jobs" --output-on-failure -L unit

echo "== real-client tests"
QUELMO_LIB="$PWD/build/libquelmo.so" /usr/bin/python3 -m pytest -q -n "$pyjobs" tests/integration

if [ "${QUELMO_TEST_FAST:-0}" != 1 ]; then
  echo "== unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUELMO_STRICT=ON \
    -DQUELMO_SANITIZE=address,undefined -DQUELMO_BENCH=OFF -DQUELMO_EXAMPLES=OFF >/dev/null
  ninja -C build-asan
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure -L unit
fi
echo "== all tests passed"
