#!/usr/bin/env bash
# A minified release build of an app that uses quelmo.jar must still load the glue: shrinks a
# small app with ProGuard under the rules an Android release build applies by default, once
# without the AAR's consumer rules (loading must fail: the glue's names are gone) and once with
# them (OpenSSH ssh must log in and run a subsystem through the shrunk app).
# usage: shrink-test.sh BUILD_DIR JAVA    (JAVA: the java executable of the JDK that built the jar)
set -euo pipefail
build=$(cd "$1" && pwd)
java=$2
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v proguard >/dev/null; then
  echo "SKIP: proguard not installed (Debian proguard-cli; scripts/deps.sh test)"
  exit 77
fi
java_home=$(dirname "$(dirname "$(readlink -f "$java")")")
tmp=$(mktemp -d /tmp/quelmo-shrink-XXXXXX)
pid=
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$tmp"/*.log; do
    [ -e "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}
jar=$build/java/quelmo.jar
libs=$build/java
sftp=
[ -e "$libs/libquelmo_sftp_jni.so" ] && sftp=sftp

# ProGuard 6 reads class files up to Java 13: the app and the class library as Java 8.
mkdir "$tmp/app"
"$java_home/bin/javac" --release 8 -encoding UTF-8 -cp "$jar" -d "$tmp/app" "$here/shrink/app/ShrinkApp.java"
"$java_home/bin/jar" cf "$tmp/app.jar" -C "$tmp/app" .
"$java" "$here/shrink/CtSym8.java" "$java_home" "$tmp/api8.jar"

shrink() { # out.jar [more rules...]
  local out=$1
  shift
  proguard -injars "$tmp/app.jar" -injars "$jar" -outjars "$out" -libraryjars "$tmp/api8.jar" \
    @"$here/shrink/android-defaults.pro" @"$here/shrink/app/app-rules.pro" "$@" \
    >"$tmp/proguard-$(basename "$out" .jar).log" 2>&1 || fail "proguard $(basename "$out")"
}
shrink "$tmp/bare.jar"
shrink "$tmp/kept.jar" @"$here/../consumer-rules.pro"

ssh-keygen -q -t ed25519 -N '' -C shrink -f "$tmp/id" </dev/null
key=$(cat "$tmp/id.pub")
run() { # jar: runs the app
  "$java" -Djava.library.path="$libs" -cp "$1" app.ShrinkApp "$tmp/hostkey" shrink "$key" $sftp
}

# Without the consumer rules the shrinker removes or renames what only the glue reaches, and
# JNI_OnLoad fails inside System.loadLibrary on the first name it cannot find.
set +e
run "$tmp/bare.jar" </dev/null >"$tmp/bare.log" 2>&1
rc=$?
set -e
[ $rc -ne 0 ] || fail "the app shrunk without the consumer rules ran"
grep -qE 'java\.lang\.(NoSuchMethodError|NoClassDefFoundError)' "$tmp/bare.log" ||
  fail "no missing method or class without the consumer rules"
grep -q 'System\.loadLibrary' "$tmp/bare.log" || fail "the app shrunk without the rules failed elsewhere than in loading"
grep -q '^port ' "$tmp/bare.log" && fail "the app shrunk without the consumer rules listened"

# With them it serves: the echo subsystem answers through the shrunk handler classes.
mkfifo "$tmp/in"
run "$tmp/kept.jar" <"$tmp/in" >"$tmp/kept.log" 2>&1 &
pid=$!
exec 3>"$tmp/in"
port=
for _ in $(seq 300); do
  port=$(sed -n 's/^port \([0-9][0-9]*\)$/\1/p' "$tmp/kept.log")
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the app shrunk with the consumer rules ended"
  sleep 0.1
done
[ -n "$port" ] || fail "the app shrunk with the consumer rules did not listen in 30 s"
got=$(printf 'hello from a shrunk app\n' | timeout 60 ssh -F /dev/null -p "$port" -i "$tmp/id" \
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes \
  -o PasswordAuthentication=no -o LogLevel=ERROR shrink@127.0.0.1 -s echo 2>"$tmp/ssh.log") ||
  fail "ssh -s echo through the shrunk app"
[ "$got" = 'hello from a shrunk app' ] || fail "echo answered '$got'"
exec 3>&-
for _ in $(seq 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the app did not stop in 30 s once its input ended"
wait "$pid" || fail "the app shrunk with the consumer rules exited with $?"
pid=
if [ -n "$sftp" ]; then
  grep -q '^sftp dirs 0$' "$tmp/kept.log" || fail "the SFTP glue did not load"
fi
echo "shrink: without the consumer rules: $(grep -oE 'java\.lang\.No[A-Za-z]+: [^ ]+' "$tmp/bare.log" | head -n1)"
echo "shrink: with them ssh -s echo served"
