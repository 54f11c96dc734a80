#!/usr/bin/env bash
# The README's Kotlin example must be the file CI compiles, character for character.
set -euo pipefail
readme=$1
file=$2
marker="<!-- java/examples/$(basename "$file") -->"
block=$(awk -v m="$marker" '
  $0 == m { seen = 1; next }
  seen == 1 && /^```kotlin$/ { seen = 2; next }
  seen == 2 && /^```$/ { exit }
  seen == 2 { print }' "$readme")
[ -n "$block" ] || { echo "no kotlin block after '$marker' in $readme" >&2; exit 1; }
if ! diff -u "$file" <(printf '%s\n' "$block"); then
  echo "the README's example differs from $file" >&2
  exit 1
fi
echo "README example matches $file"
