#!/usr/bin/env bash
# The shared library must export exactly the quelmo_ functions of include/quelmo.h: the 37 of
# the base interface and those of its "Extensions" section, listed here by name one a line, so
# that a new export is a decision, not an accident.
set -euo pipefail
extensions="
quelmo_set_log_callback
"
lib=${1:-build/default/libquelmo.so}
hdr=$(dirname "$0")/../include/quelmo.h
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWw]$/ {print $3}' | sort)
others=$(nm -D --defined-only "$lib" | awk '$2 !~ /^[TtWwA]$/ {print $3}')
declared=$(grep -oE 'QUELMO_API [^(]*\bquelmo_[a-z0-9_]+\(' "$hdr" | grep -oE 'quelmo_[a-z0-9_]+' | sort)
if [ -n "$others" ]; then echo "unexpected exported data: $others"; exit 1; fi
if [ "$exported" != "$declared" ]; then
  echo "exports differ from include/quelmo.h:"; diff <(echo "$declared") <(echo "$exported") || true; exit 1
fi
ext=$(echo "$extensions" | grep . | sort)
missing=$(comm -23 <(echo "$ext") <(echo "$exported"))
[ -z "$missing" ] || { echo "extensions not exported: $missing"; exit 1; }
n=$(echo "$exported" | wc -l)
next=$(echo "$ext" | wc -l)
[ "$((n - next))" -eq 37 ] || { echo "expected 37 base functions, found $((n - next))"; exit 1; }
echo "exports: $n quelmo_ functions (37 and $next extensions), nothing else"
