#!/usr/bin/env bash
# Installs the Debian packages a job needs (as root), or says exactly which to install.
# usage: scripts/deps.sh build|test|bench
set -euo pipefail
build=(build-essential cmake ninja-build pkg-config libsodium-dev)
test=(libgtest-dev nlohmann-json3-dev openssh-client python3 python3-pytest python3-pytest-timeout
      python3-pytest-xdist python3-paramiko python3-asyncssh putty-tools sshpass clang libclang-rt-14-dev valgrind)
bench=(libbenchmark-dev openssh-server linux-perf hyperfine)
want=("${build[@]}")
case "${1:-build}" in
  build) ;;
  test) want+=("${test[@]}") ;;
  bench) want+=("${test[@]}" "${bench[@]}") ;;
  *) echo "usage: $0 build|test|bench" >&2; exit 2 ;;
esac
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "missing packages; install them with:" >&2
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
