#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a tiny C host against it
# twice: with pkg-config (quelmo.pc) and with CMake (find_package(quelmo)).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
tmp=$(mktemp -d /tmp/quelmo-install-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
test -f "$tmp/prefix/include/quelmo.h"
scripts/check-exports.sh "$tmp/prefix/lib/libquelmo.so"
libdir="$tmp/prefix/lib"
pc_version=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --modversion quelmo)
PKG_CONFIG_PATH="$libdir/pkgconfig" cc -Wall -Werror -o "$tmp/host-pc" tests/install/host.c \
  -DQUELMO_EXPECTED_VERSION="\"$pc_version\"" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs quelmo)
LD_LIBRARY_PATH="$libdir" "$tmp/host-pc" "$tmp/key1"
cmake -S tests/install -B "$tmp/cm" -G Ninja -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
ninja -C "$tmp/cm" >/dev/null
LD_LIBRARY_PATH="$libdir" "$tmp/cm/host" "$tmp/key2"
# The SFTP companion, when built: installed beside the core with its own
# header, pkg-config file and CMake component.
if [ -f "$build/libquelmo_sftp.so" ]; then
  test -f "$tmp/prefix/include/quelmo_sftp.h"
  scripts/check-sftp-exports.sh "$libdir/libquelmo_sftp.so" "$libdir/libquelmo.so"
  cc -Wall -Werror -o "$tmp/sftp-pc" tests/install/sftp_host.c \
    $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs quelmo_sftp)
  LD_LIBRARY_PATH="$libdir" "$tmp/sftp-pc" "$tmp/key3"
  LD_LIBRARY_PATH="$libdir" "$tmp/cm/sftp_host" "$tmp/key4"
fi
echo "install test: pkg-config and find_package hosts built and ran"
