#!/usr/bin/env bash
# Builds the library and the demo host, then runs the demo (flags are passed on).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
# Its own folder (the "demo" preset), so it never changes the test build.
cmake --preset demo >/dev/null
ninja -C build/demo quelmo quelmo-demo >/dev/null
exec build/demo/quelmo-demo "$@"
