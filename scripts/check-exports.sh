#!/usr/bin/env bash
# The shared library must export exactly the 37 quelmo_ functions of include/quelmo.h.
set -euo pipefail
lib=${1:-build/default/libquelmo.so}
hdr=$(dirname "$0")/../include/quelmo.h
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWw]$/ {print $3}' | sort)
others=$(nm -D --defined-only "$lib" | awk '$2 !~ /^[TtWwA]$/ {print $3}')
declared=$(grep -oE 'QUELMO_API [^(]*\bquelmo_[a-z0-9_]+\(' "$hdr" | grep -oE 'quelmo_[a-z0-9_]+' | sort)
if [ -n "$others" ]; then echo "unexpected exported data: $others"; exit 1; fi
if [ "$exported" != "$declared" ]; then
  echo "exports differ from include/quelmo.h:"; diff <(echo "$declared") <(echo "$exported") || true; exit 1
fi
n=$(echo "$exported" | wc -l)
[ "$n" -eq 37 ] || { echo "expected 37 exported functions, found $n"; exit 1; }
echo "exports: $n quelmo_ functions, nothing else"
