#!/usr/bin/env bash
# Assembles quelmo.aar (an Android library archive) from one build folder per ABI:
#   classes.jar, jni/<abi>/libquelmo_jni.so, libquelmo.so, libsodium.so (and
#   libquelmo_sftp_jni.so, libquelmo_sftp.so when built), AndroidManifest.xml (minSdk 28), R.txt,
#   proguard.txt (java/consumer-rules.pro: what the glue reaches by name).
# usage: scripts/make-aar.sh -o quelmo.aar build-folder [build-folder ...]
# Each build folder holds java/quelmo.jar, java/libquelmo_jni.so and libquelmo.so; libsodium.so
# is taken from the folder when it is there, else the one libquelmo.so was linked against is
# looked up in the target's system folders (a host build standing in for an Android one).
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
        patchelf "${pg[@]}" --set-soname "${edits[i + 1]}" "$dst"
        i=$((i + 1))
      else
        patchelf "${pg[@]}" --replace-needed "${edits[i + 1]}" "${edits[i + 2]}" "$dst"
        i=$((i + 2))
      fi
    done
    patchelf "${pg[@]}" --remove-rpath "$dst"
    fixed=1
  fi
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
  sodium_so=$(needed "$core" | grep '^libsodium\.so' | head -n1)
  [ -n "$sodium_so" ] || { echo "$core does not link libsodium" >&2; exit 1; }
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
  put "$core" "$stage/jni/$abi/libquelmo.so" "$sodium_so" libsodium.so
  put "$jni" "$stage/jni/$abi/libquelmo_jni.so" "$core_so" libquelmo.so
  # The SFTP companion and its glue (org.quelmo.QuelmoSftp), when the build has them.
  if [ -e "$b/libquelmo_sftp.so" ] && [ -e "$b/java/libquelmo_sftp_jni.so" ]; then
    sftp_so=$(soname "$b/libquelmo_sftp.so")
    put "$b/libquelmo_sftp.so" "$stage/jni/$abi/libquelmo_sftp.so" "$core_so" libquelmo.so
    put "$b/java/libquelmo_sftp_jni.so" "$stage/jni/$abi/libquelmo_sftp_jni.so" \
      "$sftp_so" libquelmo_sftp.so "$core_so" libquelmo.so
  fi
done
[ $fixed -eq 0 ] || echo "make-aar: rewrote sonames and needed names to unversioned ones with patchelf"

cp "$jar" "$stage/classes.jar"
# What the JNI glue reaches by name, kept in apps that shrink their code.
cp "$(dirname "$0")/../java/consumer-rules.pro" "$stage/proguard.txt"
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
echo "make-aar: $out ($(cd "$stage" && ls jni | tr '\n' ' '))"
