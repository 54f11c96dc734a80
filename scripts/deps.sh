#!/usr/bin/env bash
# Installs the Debian packages a job needs (as root), or says exactly which to install.
# usage: scripts/deps.sh build|test|bench|aarch64
set -euo pipefail
build=(build-essential cmake ninja-build pkg-config libsodium-dev)
test=(libgtest-dev nlohmann-json3-dev openssh-client python3 python3-pytest python3-pytest-timeout
      python3-pytest-xdist python3-paramiko python3-asyncssh putty-tools sshpass clang libclang-rt-14-dev valgrind
      default-jdk-headless junit5 kotlin patchelf proguard-cli)
bench=(libbenchmark-dev openssh-server linux-perf hyperfine)
# The aarch64 cross build (scripts/test-aarch64.sh); the :arm64 ones need that dpkg architecture.
aarch64=(g++-aarch64-linux-gnu qemu-user libsodium-dev:arm64 libgtest-dev:arm64)
want=("${build[@]}")
case "${1:-build}" in
  build) ;;
  test) want+=("${test[@]}") ;;
  bench) want+=("${test[@]}" "${bench[@]}") ;;
  aarch64) want+=("${aarch64[@]}") ;;
  *) echo "usage: $0 build|test|bench|aarch64" >&2; exit 2 ;;
esac
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [ "${1:-}" = aarch64 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "missing packages; install them with:" >&2
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
