#!/usr/bin/env bash
# Prints the include graph of src/ by folder and fails when a folder reaches
# itself through others (a cycle) or when src/conn or src/exec include
# anything of src/server, the top floor that drives connections.
set -euo pipefail
cd "$(dirname "$0")/.."

# One "from to" line per folder edge, from every quoted include of a src/ header.
edges=$(grep -rHoE '^#include "[a-z_]+/[^"]+"' src --include='*.cpp' --include='*.h' --include='*.in' |
  sed -E 's#^src/([a-z_]+)/[^:]*:\#include "([a-z_]+)/.*#\1 \2#' |
  awk '$1 != $2' | sort -u)

echo "src/ include graph by folder:"
for from in $(echo "$edges" | awk '{print $1}' | sort -u); do
  echo "  $from -> $(echo "$edges" | awk -v f="$from" '$1 == f {print $2}' | tr '\n' ' ')"
done

fail=0
for low in conn exec; do
  if echo "$edges" | grep -qx "$low server"; then
    echo "layer violation: src/$low includes src/server"
    fail=1
  fi
done

# Depth-first search from each folder: a cycle is a folder reachable from itself.
cycles=$(echo "$edges" | awk '
  { adj[$1] = adj[$1] " " $2; nodes[$1] = 1; nodes[$2] = 1 }
  function reach(start, at, path,    n, i, next_, parts) {
    n = split(adj[at], parts, " ")
    for (i = 1; i <= n; i++) {
      next_ = parts[i]
      if (next_ == start) { print path " -> " start; found = 1; return }
      if (!(next_ in seen)) { seen[next_] = 1; reach(start, next_, path " -> " next_) }
      if (found) return
    }
  }
  END {
    for (s in nodes) { delete seen; found = 0; reach(s, s, s) }
  }' | sort -u)
if [ -n "$cycles" ]; then
  echo "include cycles between folders:"
  echo "$cycles" | sed 's/^/  /'
  fail=1
fi
[ "$fail" = 0 ] && echo "layers: no cycle; conn and exec include nothing of server"
exit "$fail"
