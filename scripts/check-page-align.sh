#!/usr/bin/env bash
# Fails unless every loadable segment of each given ELF library is aligned to 16 KB pages (the
# alignment Android 15 devices with 16 KB pages need to load a library at all).
# usage: scripts/check-page-align.sh lib.so [lib.so ...]
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 lib.so [lib.so ...]" >&2; exit 2; }
fail=0
for f in "$@"; do
  # Program headers: "LOAD offset vaddr paddr filesz memsz flags align"; the flags may be split.
  aligns=$(readelf -lW "$f" | awk '$1 == "LOAD" {print $NF}')
  [ -n "$aligns" ] || { echo "$f: no loadable segment" >&2; fail=1; continue; }
  for a in $aligns; do
    if [ $((a)) -lt 16384 ] || [ $(($a % 16384)) -ne 0 ]; then
      echo "$f: a LOAD segment is aligned to $a, not a multiple of 16384" >&2
      fail=1
      break
    fi
  done
done
[ $fail -eq 0 ] && echo "page-align: $# libraries aligned to 16 KB"
exit $fail
