#!/usr/bin/env bash
# Fails unless every LOAD segment of each library is aligned to at least 16 KB: phones with
# 16 KB pages refuse to load a library aligned to less.
# usage: scripts/check-page-align.sh lib.so [lib.so ...]
set -euo pipefail
min=16384
rc=0
for f in "$@"; do
  aligns=$(readelf -lW "$f" | awk '$1 == "LOAD" {print $NF}')
  [ -n "$aligns" ] || { echo "$f: no LOAD segments" >&2; rc=1; continue; }
  low=$(for a in $aligns; do echo $((a)); done | sort -n | head -n1)
  if [ "$low" -lt $min ]; then
    echo "$f: LOAD alignment $low, below $min (16 KB pages)" >&2
    rc=1
  else
    echo "$f: LOAD alignment $low"
  fi
done
exit $rc
