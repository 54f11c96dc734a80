#!/usr/bin/env bash
# The AAR made from this (host) build, standing in for an Android one: exactly the expected
# entries, unversioned sonames that name each other, our libraries aligned to 16 KB, Java 8
# classes, minSdk 28, the consumer rules, the sources and Javadoc jars beside it, and the packaged
# trio loading and running in a JVM on its own.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d /tmp/quelmo-aar-test-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$here/../../scripts/make-aar.sh" -o "$tmp/quelmo.aar" "$build"
abi=x86_64
[ "$(uname -m)" = aarch64 ] && abi=arm64-v8a
mkdir "$tmp/x"
python3 -m zipfile -e "$tmp/quelmo.aar" "$tmp/x"
entries=$(cd "$tmp/x" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')
want="AndroidManifest.xml R.txt classes.jar jni/$abi/libquelmo.so jni/$abi/libquelmo_jni.so"
own="libquelmo_jni libquelmo"
if [ -e "$build/libquelmo_sftp.so" ]; then
  want="$want jni/$abi/libquelmo_sftp.so jni/$abi/libquelmo_sftp_jni.so"
  own="$own libquelmo_sftp libquelmo_sftp_jni"
fi
libs=$own
# A build with QUELMO_STATIC_SODIUM has no libsodium.so to ship.
if readelf -d "$build/libquelmo.so" | grep -q '(NEEDED).*\[libsodium\.so'; then
  want="$want jni/$abi/libsodium.so"
  libs="$libs libsodium"
fi
# The supervisor of started programs, when the build has it.
if [ -e "$build/libquelmo_exec.so" ]; then
  want="$want jni/$abi/libquelmo_exec.so"
  own="$own libquelmo_exec"
fi
want="$(echo $want proguard.txt | tr ' ' '\n' | sort | tr '\n' ' ')"
[ "$entries" = "$want" ] || fail "entries: $entries (wanted $want)"
# Every member the glue looks up by name is kept for apps that shrink their code.
for m in failure dispatchOpen dispatchData dispatchEnd dispatchDrain dispatchClose dispatchLog; do
  grep -q "static .* $m(" "$tmp/x/proguard.txt" || fail "proguard.txt does not keep Quelmo.$m"
done
for m in $(grep -oE 'GetStaticMethodID\(s_cls_quelmo, *"[A-Za-z]+"' "$here/../jni/quelmo_jni.cpp" |
  sed 's/.*"\(.*\)"/\1/'); do
  grep -q "static .* $m(" "$tmp/x/proguard.txt" || fail "the glue reaches Quelmo.$m, proguard.txt does not keep it"
done

grep -q 'android:minSdkVersion="28"' "$tmp/x/AndroidManifest.xml" || fail "minSdk"
grep -q 'package="org.quelmo"' "$tmp/x/AndroidManifest.xml" || fail "package"

d=$tmp/x/jni/$abi
for lib in $libs; do
  so=$(readelf -d "$d/$lib.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$so" = "$lib.so" ] || fail "$lib.so has soname '$so'"
  ! readelf -d "$d/$lib.so" | grep -qE '\((RPATH|RUNPATH)\)' || fail "$lib.so keeps a run path"
done
for lib in $own; do
  "$here/../../scripts/check-page-align.sh" "$d/$lib.so" >/dev/null || fail "$lib.so is not 16 KB-aligned"
done
cmp -s "$tmp/x/proguard.txt" "$here/../consumer-rules.pro" || fail "proguard.txt is not java/consumer-rules.pro"
# Beside the archive, for an IDE: every public class's source and page.
for kind in sources:java javadoc:html; do
  j=$tmp/quelmo-${kind%%:*}.jar
  [ -s "$j" ] || fail "no ${j##*/}"
  listing=$(unzip -l "$j")
  for c in Quelmo QuelmoSftp Channel ChannelHandler SubsystemHandler QuelmoException; do
    grep -q "org/quelmo/$c\.${kind#*:}\$" <<<"$listing" || fail "${j##*/} lacks $c.${kind#*:}"
  done
done
needs() { readelf -d "$d/$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' '; }
needs libquelmo_jni.so | grep -qw 'libquelmo\.so' || fail "libquelmo_jni.so needs: $(needs libquelmo_jni.so)"
case " $libs " in
  *" libsodium "*) needs libquelmo.so | grep -qw 'libsodium\.so' || fail "libquelmo.so needs: $(needs libquelmo.so)" ;;
esac
for lib in $libs; do
  lib=$lib.so
  ! needs $lib | grep -qE 'lib(quelmo|sodium)\.so\.' || fail "$lib needs a versioned name: $(needs $lib)"
done
for lib in libquelmo_jni libquelmo_sftp_jni; do
  [ -e "$d/$lib.so" ] || continue
  exports=$(nm -D --defined-only "$d/$lib.so" | awk '$2 ~ /^[TtWwDdBb]$/ {print $3}')
  [ "$exports" = JNI_OnLoad ] || fail "$lib.so exports: $exports"
done
if [ -e "$d/libquelmo_sftp_jni.so" ]; then
  needs libquelmo_sftp_jni.so | grep -qw 'libquelmo_sftp\.so' || fail "libquelmo_sftp_jni.so needs: $(needs libquelmo_sftp_jni.so)"
fi
"$here/../../scripts/check-exports.sh" "$d/libquelmo.so" >/dev/null

mkdir "$tmp/c"
(cd "$tmp/c" && unzip -q "$tmp/x/classes.jar")
major=$(od -An -j6 -N2 -tu1 "$tmp/c/org/quelmo/Quelmo.class" | awk '{print $1 * 256 + $2}')
[ "$major" = 52 ] || fail "class file version $major, not Java 8 (52)"

# Only the packaged files: the JVM finds libquelmo_jni.so there, the loader its two needs.
cat >"$tmp/Probe.java" <<'JAVA'
public class Probe {
  public static void main(String[] a) throws Exception {
    org.quelmo.Quelmo.selftest();
    if (a.length > 0) {
      org.quelmo.QuelmoSftp.dirCount();
    }
    System.out.println(org.quelmo.Quelmo.version());
  }
}
JAVA
javac -cp "$tmp/x/classes.jar" -d "$tmp" "$tmp/Probe.java"
sftp=
[ -e "$d/libquelmo_sftp_jni.so" ] && sftp=sftp
got=$(LD_LIBRARY_PATH="$d" java -Djava.library.path="$d" -cp "$tmp/x/classes.jar:$tmp" Probe $sftp)
[ "$got" = 1.0.2 ] || fail "probe printed '$got'"
echo "aar layout: $want"
