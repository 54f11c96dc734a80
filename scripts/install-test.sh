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
# CMake records the imported library's folder as the build tree's run path.
"$tmp/cm/host" "$tmp/key2"

# The README's embedding example, as C and as C++, warnings as errors, linked
# with a run path as the README says; each must serve and end on SIGTERM.
flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs quelmo)
cc -std=c99 -Wall -Wextra -Werror -x c examples/embed.c -o "$tmp/embed-c" $flags -Wl,-rpath,"$libdir"
c++ -std=c++17 -Wall -Wextra -Werror -x c++ examples/embed.c -o "$tmp/embed-cxx" $flags \
  -Wl,-rpath,"$libdir"
for exe in embed-c embed-cxx; do
  files="$tmp/$exe-files"
  mkdir -p "$files/docs"
  "$tmp/$exe" "$files" 127.0.0.1 0 >"$tmp/$exe.out" 2>&1 &
  pid=$!
  port=
  for _ in $(seq 300); do
    port=$(sed -n 's/^listening on 127.0.0.1 port \([0-9]*\),.*/\1/p' "$tmp/$exe.out")
    [ -n "$port" ] && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] || { cat "$tmp/$exe.out"; kill $pid 2>/dev/null; echo "$exe did not start"; exit 1; }
  banner=$(timeout 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port; head -c 15 <&3")
  kill -TERM $pid
  wait $pid || { cat "$tmp/$exe.out"; echo "$exe did not end cleanly on SIGTERM"; exit 1; }
  [ "$banner" = "SSH-2.0-quelmo_" ] || { echo "$exe served '$banner'"; exit 1; }
  grep -qx stopped "$tmp/$exe.out" || { cat "$tmp/$exe.out"; echo "$exe did not stop"; exit 1; }
done
# The README's producer-thread example: a real client reads every line a
# host thread streams to it, the last one last, then the exit status 0. Its
# input stays open: a client's end of input ends a subsystem channel.
cc -std=c99 -Wall -Wextra -Werror -pthread examples/stream.c -o "$tmp/stream" $flags \
  -Wl,-rpath,"$libdir"
if command -v ssh >/dev/null && command -v ssh-keygen >/dev/null; then
  mkdir -p "$tmp/stream-files"
  ssh-keygen -q -t ed25519 -N "" -f "$tmp/stream-key"
  "$tmp/stream" "$tmp/stream-files" "$(cat "$tmp/stream-key.pub")" 127.0.0.1 0 20000 \
    >"$tmp/stream.out" 2>&1 &
  pid=$!
  port=
  for _ in $(seq 300); do
    port=$(sed -n 's/^listening on 127.0.0.1 port \([0-9]*\),.*/\1/p' "$tmp/stream.out")
    [ -n "$port" ] && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] || { cat "$tmp/stream.out"; kill $pid 2>/dev/null; echo "stream did not start"; exit 1; }
  timeout 60 ssh -F /dev/null -p "$port" -i "$tmp/stream-key" -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR -s ticker@127.0.0.1 ticker \
    >"$tmp/stream.lines" < <(sleep 60) || { kill $pid; echo "stream: ssh failed"; exit 1; }
  kill -TERM $pid
  wait $pid || { cat "$tmp/stream.out"; echo "stream did not end cleanly on SIGTERM"; exit 1; }
  [ "$(wc -l <"$tmp/stream.lines")" -eq 20000 ] && [ "$(tail -1 "$tmp/stream.lines")" = "tick 19999" ] \
    || { echo "stream: $(wc -l <"$tmp/stream.lines") lines, last '$(tail -1 "$tmp/stream.lines")'"; exit 1; }
fi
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
echo "install test: pkg-config and find_package hosts, the embedding example (C, C++) and the producer-thread example built and ran"
