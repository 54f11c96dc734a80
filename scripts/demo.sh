#!/usr/bin/env bash
# Builds the library and the demo host, then runs the demo (flags are passed on).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELMO_TESTS=OFF -DQUELMO_BENCH=OFF >/dev/null
ninja -C build quelmo quelmo-demo >/dev/null
exec build/quelmo-demo "$@"
