#!/usr/bin/env bash
# Runs the JUnit suite (the command line after this script's name, with -Xcheck:jni in it) and
# fails on a failed test or on any warning of the JVM's JNI checks: those only print, and the
# suite would otherwise pass with a glue bug the check found.
set -uo pipefail
out=$(mktemp /tmp/quelmo-junit-XXXXXX)
trap 'rm -f "$out"' EXIT
"$@" 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}
# HotSpot's -Xcheck:jni: "WARNING in native method: ..." and "WARNING: JNI local refs: ...".
if grep -E 'WARNING in native method|WARNING: JNI' "$out" >/dev/null; then
  echo "FAIL: -Xcheck:jni warnings:" >&2
  grep -E -A3 'WARNING in native method|WARNING: JNI' "$out" >&2
  exit 1
fi
exit "$rc"
