#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 30).
# Fails on any crash, leak or time-out.  usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
shift || true
command -v clang++ >/dev/null || { echo "fuzzing needs clang (apt-get install clang libclang-rt-14-dev)"; exit 1; }
for variant in plain standin; do
  dir=build-fuzz-$variant
  extra=()
  [ $variant = standin ] && extra=(-DQUELMO_FUZZ_STANDINS=ON)
  CC=clang CXX=clang++ cmake -S . -B $dir -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELMO_FUZZ=ON \
    -DQUELMO_TESTS=OFF -DQUELMO_BENCH=OFF -DQUELMO_EXAMPLES=OFF "${extra[@]}" >/dev/null
  ninja -C $dir $(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//') >/dev/null
done
corpus=build-fuzz-plain/corpus
/usr/bin/python3 scripts/fuzz-seeds.py "$corpus"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_parsers fuzz_preauth fuzz_postauth fuzz_preauth_standin fuzz_sftp)
status=0
for t in "${targets[@]}"; do
  bin=build-fuzz-plain/fuzz/$t
  seeds=$corpus/$t
  if [ "$t" = fuzz_preauth_standin ]; then bin=build-fuzz-standin/fuzz/fuzz_preauth; seeds=$corpus/fuzz_preauth; fi
  work=build-fuzz-plain/work/$t
  mkdir -p "$work" build-fuzz-plain/artifacts
  echo "== $t for ${secs}s"
  if ! ASAN_OPTIONS=detect_leaks=1 "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix=build-fuzz-plain/artifacts/$t- -print_final_stats=1 "$work" "$seeds" \
      > "build-fuzz-plain/$t.log" 2>&1; then
    echo "$t FAILED:"; tail -40 "build-fuzz-plain/$t.log"; status=1
  else
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "build-fuzz-plain/$t.log" || true
  fi
done
exit $status
