#!/usr/bin/env bash
# The shared library must export exactly the quelmo_ functions of include/quelmo.h: the 37 of
# the base interface and those of its "Extensions" section, listed here by name one a line, so
# that a new export is a decision, not an accident.
set -euo pipefail
lib=${1:-build/default/libquelmo.so}
hdr=$(dirname "$0")/../include/quelmo.h
extensions="
quelmo_channel_end
quelmo_channel_id_of
quelmo_channel_pause
quelmo_channel_send
quelmo_register_subsystem_ops
quelmo_set_log_callback
"
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWw]$/ {print $3}' | sort)
others=$(nm -D --defined-only "$lib" | awk '$2 !~ /^[TtWwA]$/ {print $3}')
decl() { grep -oE 'QUELMO_API [^(]*\bquelmo_[a-z0-9_]+\(' | grep -oE 'quelmo_[a-z0-9_]+\($' | tr -d '(' | sort; }
declared=$(decl <"$hdr")
core=$(sed '/---- Extensions ----/,$d' "$hdr" | decl)
ext=$(sed -n '/---- Extensions ----/,$p' "$hdr" | decl)
if [ -n "$others" ]; then echo "unexpected exported data: $others"; exit 1; fi
if [ "$exported" != "$declared" ]; then
  echo "exports differ from include/quelmo.h:"; diff <(echo "$declared") <(echo "$exported") || true; exit 1
fi
n=$(echo "$core" | wc -l)
[ "$n" -eq 37 ] || { echo "expected 37 functions before the Extensions section, found $n"; exit 1; }
want=$(echo "$extensions" | tr ' ' '\n' | grep . | sort)
if [ "$ext" != "$want" ]; then
  echo "Extensions section differs from the list in $0:"; diff <(echo "$want") <(echo "$ext") || true; exit 1
fi
echo "exports: $n quelmo_ functions and $(echo "$ext" | wc -l) extensions, nothing else"
