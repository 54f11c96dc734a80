#!/usr/bin/env bash
# Cross-builds the library and its unit tests for aarch64 and runs them under qemu-aarch64, so
# the portable code paths (CMake leaves the x86-64 instruction-set files out of this target) and
# the Armv8 instruction-set files are proven on the architecture of arm64-v8a phones.
# usage: scripts/test-aarch64.sh [build-folder]
#   QUELMO_JOBS=<n> builds and tests with n jobs (default: the processor count);
#   QUELMO_AARCH64_ONLY="test_a test_b" builds and runs only those unit tests (the test command's subset);
#   QUELMO_AARCH64_TESTS=<ctest regex> runs only the unit tests it matches;
#   QUELMO_AARCH64_EXCLUDE=<ctest regex> leaves tests out, by default test_stress: its check that
#   the thread count returns to the start compares /proc/self/task, which under qemu-user lists
#   the emulator's own threads too (it ends one below the start).
# The JNI glue is cross-built too when a JDK is installed: jni.h is the same for every Linux
# architecture, and so is linux/jni_md.h for aarch64, so the host JDK's headers serve; the jar
# is architecture-neutral.  scripts/make-aar.sh can then pack this folder as arm64-v8a.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/aarch64}
jobs=${QUELMO_JOBS:-$(nproc)}
t0=$(date +%s)
scripts/deps.sh aarch64
t1=$(date +%s)
java=(-DQUELMO_JAVA=OFF)
glue=
if javac=$(command -v javac) && jdk=$(dirname "$(dirname "$(readlink -f "$javac")")") &&
  [ -f "$jdk/include/jni.h" ] && [ -f "$jdk/include/linux/jni_md.h" ]; then
  java=(-DQUELMO_JAVA=ON -DJAVA_INCLUDE_PATH="$jdk/include" -DJAVA_INCLUDE_PATH2="$jdk/include/linux"
    -DJAVA_AWT_INCLUDE_PATH="$jdk/include")
  glue="quelmo_jar quelmo_jni quelmo_sftp quelmo_sftp_jni"
else
  echo "aarch64: no JDK headers, the JNI glue is not cross-built"
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELMO_STRICT=ON "${java[@]}" -DQUELMO_BENCH=OFF \
  -DQUELMO_EXAMPLES=OFF >/dev/null
if [ -n "${QUELMO_AARCH64_ONLY:-}" ]; then
  # shellcheck disable=SC2086
  ninja -C "$build" -j "$jobs" quelmo $glue $QUELMO_AARCH64_ONLY
  QUELMO_AARCH64_TESTS="^($(echo $QUELMO_AARCH64_ONLY | tr ' ' '|'))\$"
else
  ninja -C "$build" -j "$jobs"
fi
readelf -h "$build/libquelmo.so" | grep -q 'Machine:.*AArch64' || { echo "not an aarch64 build" >&2; exit 1; }
t2=$(date +%s)
rc=0
exclude=${QUELMO_AARCH64_EXCLUDE-^test_stress\$}
# An emulated processor with AES, PMULL and SHA-256, so the Armv8 instruction paths run (and
# test_crypto_arm fails rather than skips should detection miss them).
export QEMU_CPU=max QUELMO_ARM_CRYPTO_EXPECTED=1
ctest --test-dir "$build" -j "$jobs" --output-on-failure -L unit \
  ${QUELMO_AARCH64_TESTS:+-R "$QUELMO_AARCH64_TESTS"} ${exclude:+-E "$exclude"} || rc=1
# Once more with the portable switch: detection must then report no features,
# and the tests that run the packet protection and the key exchange on
# whatever is selected run them on the portable code (the others run every
# path themselves).
portable=()
for t in test_crypto_arm test_packet test_kex test_selftest; do
  if [ -x "$build/tests/$t" ] && { [ -z "${QUELMO_AARCH64_TESTS:-}" ] ||
    echo "$t" | grep -Eq "$QUELMO_AARCH64_TESTS"; }; then
    portable+=("$t")
  fi
done
if [ ${#portable[@]} -gt 0 ]; then
  QUELMO_PORTABLE_CRYPTO=1 ctest --test-dir "$build" -j "$jobs" --output-on-failure \
    -R "^($(IFS='|'; echo "${portable[*]}"))\$" || rc=1
fi
t3=$(date +%s)
echo "aarch64: packages $((t1 - t0)) s, build $((t2 - t1)) s, unit tests under qemu $((t3 - t2)) s"
exit $rc
