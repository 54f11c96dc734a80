#!/usr/bin/env bash
# Assembles quelmo.aar (an Android library archive) from one build folder per ABI:
#   classes.jar, jni/<abi>/libquelmo_jni.so, libquelmo.so, libsodium.so (and
#   libquelmo_sftp_jni.so, libquelmo_sftp.so when built), AndroidManifest.xml (minSdk 28), R.txt,
#   proguard.txt (the consumer rules, java/consumer-rules.pro); beside it quelmo-sources.jar and
#   quelmo-javadoc.jar, for the IDE of an app that takes the archive as a files(...) dependency.
# usage: scripts/make-aar.sh -o quelmo.aar build-folder [build-folder ...]
# Each build folder holds java/quelmo.jar, java/libquelmo_jni.so and libquelmo.so; libsodium.so
# is taken from the folder when it is there, else the one libquelmo.so was linked against is
# looked up in the target's system folders (a host build standing in for an Android one); a
# build with QUELMO_STATIC_SODIUM has none to ship.
# Libraries of ours whose LOAD segments are aligned to less than 16 KB are refused (phones with
# 16 KB pages cannot load them); a libsodium.so aligned to less only draws a warning.
# Android loads only unversioned names (lib<name>.so, soname the same): a build with versioned
# sonames is rewritten with patchelf, and build-folder run paths are dropped.
set -euo pipefail
out=
while getopts o: opt; do
  case $opt in
    o) out=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ -z "$out" ] || [ $# -eq 0 ]; then
  echo "usage: $0 -o quelmo.aar build-folder [build-folder ...]" >&2
  exit 2
fi
stage=$(mktemp -d /tmp/quelmo-aar-XXXXXX)
trap 'rm -rf "$stage"' EXIT

soname() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
abi_of() {
  case $(readelf -h "$1" | sed -n 's/^ *Machine: *//p') in
    AArch64) echo arm64-v8a ;;
    *X86-64*) echo x86_64 ;;
    ARM) echo armeabi-v7a ;;
    *80386*) echo x86 ;;
    *) echo "unknown machine of $1" >&2; return 1 ;;
  esac
}
triplet_of() {
  case $1 in
    arm64-v8a) echo aarch64-linux-gnu ;;
    x86_64) echo x86_64-linux-gnu ;;
    armeabi-v7a) echo arm-linux-gnueabihf ;;
    x86) echo i386-linux-gnu ;;
  esac
}
# The smallest LOAD alignment of $1.
load_align() {
  local a low=
  for a in $(readelf -lW "$1" | awk '$1 == "LOAD" {print $NF}'); do
    a=$((a))
    [ -n "$low" ] && [ "$low" -le "$a" ] || low=$a
  done
  echo "${low:-0}"
}
page=16384
own_aligned() {
  local a
  a=$(load_align "$1")
  [ "$a" -ge $page ] ||
    { echo "$1: LOAD alignment $a, below 16 KB; link with -Wl,-z,max-page-size=16384" >&2; exit 1; }
}
fixed=0
# Copies $1 to $2 (named lib<x>.so) with soname $(basename $2) and the needed names mapped
# through the versioned-to-plain pairs that follow.
put() {
  local src=$1 dst=$2 want
  shift 2
  want=$(basename "$dst")
  cp -L "$src" "$dst"
  chmod 0755 "$dst"
  local edits=()
  [ "$(soname "$dst")" = "$want" ] || edits+=(--set-soname "$want")
  while [ $# -gt 0 ]; do
    if [ "$1" != "$2" ] && needed "$dst" | grep -qxF "$1"; then
      edits+=(--replace-needed "$1" "$2")
    fi
    shift 2
  done
  if [ ${#edits[@]} -gt 0 ] || readelf -d "$dst" | grep -qE '\((RPATH|RUNPATH)\)'; then
    if ! command -v patchelf >/dev/null; then
      echo "$src needs unversioned names for Android and patchelf is not installed" >&2
      exit 1
    fi
    # One change per run: this patchelf mixes up names when given several at once.  A segment
    # it adds is aligned to its page size, 4 KB on x86-64 unless told: Android's 16 KB pages.
    local i pg=(--page-size 16384)
    for ((i = 0; i < ${#edits[@]}; i++)); do
      if [ "${edits[i]}" = --set-soname ]; then
        patchelf --page-size $page --set-soname "${edits[i + 1]}" "$dst"
        i=$((i + 1))
      else
        patchelf --page-size $page --replace-needed "${edits[i + 1]}" "${edits[i + 2]}" "$dst"
        i=$((i + 2))
      fi
    done
    patchelf --page-size $page --remove-rpath "$dst"
    fixed=1
  fi
}
# Copies one of our libraries as put does and checks the copy: patchelf may add a LOAD segment,
# aligned to its own page size unless told.
put_own() {
  put "$@"
  own_aligned "$2"
}

jar=
for b in "$@"; do
  core=$b/libquelmo.so
  jni=$b/java/libquelmo_jni.so
  for f in "$core" "$jni" "$b/java/quelmo.jar"; do
    [ -e "$f" ] || { echo "missing $f (build with the Java binding on)" >&2; exit 1; }
  done
  jar=${jar:-$b/java/quelmo.jar}
  abi=$(abi_of "$core")
  [ ! -e "$stage/jni/$abi" ] || { echo "two build folders for $abi" >&2; exit 1; }
  mkdir -p "$stage/jni/$abi"
  core_so=$(soname "$core")
  # No libsodium.so needed: linked in whole (QUELMO_STATIC_SODIUM).
  sodium_so=$(needed "$core" | grep '^libsodium\.so' | head -n1) || true
  if [ -n "$sodium_so" ]; then
    sodium=
    for d in "$b" "/usr/lib/$(triplet_of "$abi")" "/lib/$(triplet_of "$abi")"; do
      for n in libsodium.so "$sodium_so"; do
        if [ -z "$sodium" ] && [ -e "$d/$n" ] && [ "$(abi_of "$d/$n" 2>/dev/null)" = "$abi" ]; then
          sodium=$d/$n
        fi
      done
    done
    [ -n "$sodium" ] || { echo "no $abi libsodium for $b" >&2; exit 1; }
    put "$sodium" "$stage/jni/$abi/libsodium.so"
    a=$(load_align "$stage/jni/$abi/libsodium.so")
    [ "$a" -ge $page ] || echo "make-aar: warning: $sodium has LOAD alignment $a, below 16 KB:" \
      "phones with 16 KB pages will not load it (build with -DQUELMO_STATIC_SODIUM=ON, or" \
      "ship a libsodium linked with -Wl,-z,max-page-size=16384)" >&2
  fi
  put_own "$core" "$stage/jni/$abi/libquelmo.so" "$sodium_so" libsodium.so
  put_own "$jni" "$stage/jni/$abi/libquelmo_jni.so" "$core_so" libquelmo.so
  # The supervisor of started programs: an executable that needs no library of
  # ours; Android installs it beside libquelmo.so (the app must extract native
  # libraries: android:extractNativeLibs="true").
  if [ -e "$b/libquelmo_exec.so" ]; then
    cp "$b/libquelmo_exec.so" "$stage/jni/$abi/libquelmo_exec.so"
    own_aligned "$stage/jni/$abi/libquelmo_exec.so"
  fi
  # The SFTP companion and its glue (org.quelmo.QuelmoSftp), when the build has them.
  if [ -e "$b/libquelmo_sftp.so" ] && [ -e "$b/java/libquelmo_sftp_jni.so" ]; then
    sftp_so=$(soname "$b/libquelmo_sftp.so")
    put_own "$b/libquelmo_sftp.so" "$stage/jni/$abi/libquelmo_sftp.so" "$core_so" libquelmo.so
    put_own "$b/java/libquelmo_sftp_jni.so" "$stage/jni/$abi/libquelmo_sftp_jni.so" \
      "$sftp_so" libquelmo_sftp.so "$core_so" libquelmo.so
  fi
done
[ $fixed -eq 0 ] || echo "make-aar: rewrote sonames and needed names to unversioned ones with patchelf"

root=$(cd "$(dirname "$0")/.." && pwd)
cp "$jar" "$stage/classes.jar"
cp "$root/java/consumer-rules.pro" "$stage/proguard.txt"
: >"$stage/R.txt"
cat >"$stage/AndroidManifest.xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<manifest xmlns:android="http://schemas.android.com/apk/res/android" package="org.quelmo">
    <uses-sdk android:minSdkVersion="28" />
    <!-- The server listens on a TCP socket. -->
    <uses-permission android:name="android.permission.INTERNET" />
</manifest>
XML
rm -f "$out"
out_abs=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
(cd "$stage" && python3 -m zipfile -c "$out_abs" AndroidManifest.xml classes.jar R.txt proguard.txt jni)

# The sources and the API documentation beside the archive, named after it.
src=$root/java/src/main/java
base=${out_abs%.aar}
mkdir "$stage/doc"
javadoc -quiet -Xdoclint:none --release 8 -encoding UTF-8 -d "$stage/doc" -sourcepath "$src" \
  org.quelmo >"$stage/javadoc.log" 2>&1 || { cat "$stage/javadoc.log" >&2; exit 1; }
rm -f "$base-sources.jar" "$base-javadoc.jar"
jar cf "$base-sources.jar" -C "$src" .
jar cf "$base-javadoc.jar" -C "$stage/doc" .
echo "make-aar: $out ($(cd "$stage" && ls jni | tr '\n' ' ')), $(basename "$base")-sources.jar, $(basename "$base")-javadoc.jar"
