#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test:
#   unit tests (CTest), export and install checks, the constant-time check
#   (Valgrind), real-client tests (pytest), the Java binding,
#   unit and real-client tests under ASan+UBSan, the stress and channel tests
#   under TSan, the unit-test subset cross-built for aarch64 under qemu, a
#   fuzzing smoke run.
# QUELMO_TEST_FAST=1 skips the sanitizer, aarch64 and fuzzing stages.
# Each configuration is a preset of CMakePresets.json with its own folder
# (build/default, build/asan, build/tsan, build/fuzz*), so a cache left by
# scripts/demo.sh (build/demo) or by hand never changes what is tested.
# A stage that finds no test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs=$(nproc)
pyjobs=$(( jobs < 4 ? jobs : 4 ))
[ "$pyjobs" -lt 2 ] && pyjobs=2
fail=0
stage() { echo; echo "== $*"; }
# Real-client tests; a missing library would skip every one of them, and
# pytest's "no tests collected" (exit 5) fails like any other exit.
pytests() {
  local lib=$1; shift
  [ -f "$lib" ] || { echo "no $lib: nothing to test"; return 1; }
  QUELMO_LIB="$lib" "$@" /usr/bin/python3 -m pytest -q -n "$pyjobs" tests/integration
}
unit_tests() { ctest --test-dir "$1" -j "$jobs" --output-on-failure --no-tests=error -L unit; }
# Packs the build folders into one AAR and checks that every native library in it is 16 KB
# aligned.  The x86_64 libsodium.so is the Debian one the host build stands in with (4 KB
# aligned, not ours to link); an Android build packs its own, so it is left out of the check.
aar_check() {
  local tmp rc=0
  tmp=$(mktemp -d /tmp/quelmo-aar-both-XXXXXX)
  scripts/make-aar.sh -o "$tmp/quelmo.aar" "$@" &&
    (cd "$tmp" && python3 -m zipfile -e quelmo.aar x) || rc=1
  if [ $rc -eq 0 ]; then
    local abi libs=()
    for abi in x86_64 arm64-v8a; do
      [ -e "$tmp/x/jni/$abi/libquelmo_jni.so" ] || { echo "no $abi glue in the AAR"; rc=1; }
    done
    for f in "$tmp"/x/jni/*/*.so; do
      [ "$f" = "$tmp/x/jni/x86_64/libsodium.so" ] || libs+=("$f")
    done
    [ $rc -ne 0 ] || scripts/check-page-align.sh "${libs[@]}" || rc=1
  fi
  rm -rf "$tmp"
  return $rc
}

stage "build (warnings as errors)"
cmake --preset default >/dev/null
ninja -C build/default

stage "exported symbols and install tree"
scripts/check-layers.sh
scripts/check-exports.sh build/default/libquelmo.so
scripts/check-sftp-exports.sh build/default/libquelmo_sftp.so build/default/libquelmo.so
scripts/install-test.sh build/default

stage "unit tests"
unit_tests build/default || fail=1

stage "constant-time check under Valgrind"
scripts/ct-check.sh build/default || fail=1

stage "real-client tests"
scripts/fetch-openssh10.sh   # the post-quantum tests' client; they skip when it cannot be had
pytests "$PWD/build/default/libquelmo.so" || fail=1

stage "Java binding tests (JUnit 5 with OpenSSH, the Kotlin example, the AAR layout)"
ctest --test-dir build/default --output-on-failure --no-tests=error -L java || fail=1

if [ "${QUELMO_TEST_FAST:-0}" != 1 ]; then
  stage "unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  cmake --preset asan >/dev/null
  ninja -C build/asan
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    unit_tests build/asan || fail=1

  stage "real-client tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  # Leaks are checked by the unit tests above; the Python interpreter hosting
  # the library here would drown them in its own never-freed objects.  A small
  # quarantine keeps freed memory from counting against the memory-bound tests.
  ninja -C build/asan quelmo quelmo_sftp quelmo-demo
  pytests "$PWD/build/asan/libquelmo.so" env \
    LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:quarantine_size_mb=16 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    || fail=1

  stage "stress test under ThreadSanitizer"
  cmake --preset tsan >/dev/null
  ninja -C build/tsan test_stress test_channel test_chan_ids
  for t in test_stress test_channel test_chan_ids; do
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build/tsan/tests/$t || fail=1
  done

  stage "unit tests on aarch64 under qemu (portable and Armv8 paths; a subset, see README)"
  QUELMO_AARCH64_ONLY="${QUELMO_AARCH64_ONLY:-test_wbuf test_cpu test_aes test_sha256 test_crypto_arm test_bn test_rsa test_keccak test_mlkem test_sntrup761 test_adapter test_packet test_kex test_selftest}" \
    scripts/test-aarch64.sh build/aarch64 || fail=1

  stage "AAR of both ABIs (x86_64 and arm64-v8a): layout and 16 KB page alignment"
  aar_check build/default build/aarch64 || fail=1

  stage "fuzzing smoke run"
  scripts/fuzz.sh "${QUELMO_FUZZ_SECONDS:-30}" || fail=1
fi

if [ $fail -ne 0 ]; then echo; echo "== some tests FAILED"; exit 1; fi
echo; echo "== all tests passed"
