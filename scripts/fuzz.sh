#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 30).
# Fails on any crash, leak or time-out.  usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
shift || true
command -v clang++ >/dev/null || { echo "fuzzing needs clang (apt-get install clang libclang-rt-14-dev)"; exit 1; }
# Presets "fuzz" (build/fuzz) and "fuzz-standin" (build/fuzz-standin).
for preset in fuzz fuzz-standin; do
  cmake --preset $preset >/dev/null
  ninja -C build/$preset $(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//') >/dev/null
done
out=build/fuzz
corpus=$out/corpus
/usr/bin/python3 scripts/fuzz-seeds.py "$corpus"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_parsers fuzz_preauth fuzz_postauth fuzz_preauth_standin fuzz_sftp)
status=0
for t in "${targets[@]}"; do
  bin=$out/fuzz/$t
  seeds=$corpus/$t
  if [ "$t" = fuzz_preauth_standin ]; then bin=build/fuzz-standin/fuzz/fuzz_preauth; seeds=$corpus/fuzz_preauth; fi
  work=$out/work/$t
  mkdir -p "$work" $out/artifacts
  echo "== $t for ${secs}s"
  if ! ASAN_OPTIONS=detect_leaks=1 "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix=$out/artifacts/$t- -print_final_stats=1 "$work" "$seeds" \
      > "$out/$t.log" 2>&1; then
    echo "$t FAILED:"; tail -40 "$out/$t.log"; status=1
  else
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$out/$t.log" || true
  fi
done
exit $status
