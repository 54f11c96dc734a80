#!/bin/sh
# Fetches the OpenSSH 10.0 client from Debian bookworm-backports into a cache
# folder (default: <repo>/build/openssh10), for the post-quantum key-exchange
# test. apt runs with a private source list and private state, so the system's
# apt configuration and its installed client stay untouched.
#
# Usage: scripts/fetch-openssh10.sh [destination]
# Afterwards the client is <destination>/usr/bin/ssh. When the package cannot
# be fetched the script says why, leaves nothing behind and exits 0, so the
# tests that need it skip.
set -u

repo=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-$repo/build/openssh10}
want=1:10.0p1
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

# The Debian archive this machine already uses: the first URI of its apt
# sources whose suite is bookworm (deb822 .sources files or sources.list).
system_mirror() {
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk '/^URIs:/ {u=$2} /^Suites:/ && / bookworm( |$)/ {print u; exit}' "$f"
  done | head -n 1
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
                       if ($(i + 1) == "bookworm") { print $i; exit } }' "$f"
  done | head -n 1
}
mirror=${DEBIAN_MIRROR:-$(system_mirror | head -n 1)}

say() { echo "fetch-openssh10: $*"; }

# Test workers may ask at the same moment: one fetches, the others wait for it.
mkdir -p "$(dirname "$dest")" 2>/dev/null
if command -v flock >/dev/null 2>&1 && exec 9>"$dest.lock"; then
  flock 9
fi

if [ -x "$dest/usr/bin/ssh" ]; then
  say "already present: $dest/usr/bin/ssh"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/openssh10.XXXXXX") || { say "cannot create a work folder"; exit 0; }
trap 'rm -rf "$work"' EXIT

give_up() {
  say "$*; the OpenSSH 10.0 client is not available and its tests will skip"
  rm -rf "$dest.partial"
  exit 0
}

for tool in apt-get apt-cache dpkg; do
  command -v "$tool" >/dev/null 2>&1 || give_up "$tool is not installed"
done
[ -r "$keyring" ] || give_up "the Debian archive keyring $keyring is missing"
[ -n "$mirror" ] || give_up "no bookworm source in this machine's apt configuration (set DEBIAN_MIRROR)"

mkdir -p "$work/etc/sources.list.d" "$work/etc/preferences.d" "$work/lists/partial" \
  "$work/cache/archives/partial" "$work/deb"
echo "deb [signed-by=$keyring] $mirror bookworm-backports main" >"$work/etc/sources.list"

# apt options that keep every file apt reads or writes inside the work folder.
set -- \
  -o Dir::Etc::SourceList="$work/etc/sources.list" \
  -o Dir::Etc::SourceParts="$work/etc/sources.list.d" \
  -o Dir::Etc::Preferences="$work/etc/preferences" \
  -o Dir::Etc::PreferencesParts="$work/etc/preferences.d" \
  -o Dir::State::Lists="$work/lists" \
  -o Dir::Cache="$work/cache" \
  -o Acquire::Languages=none \
  -o Acquire::Retries=1 \
  -o Acquire::http::Timeout=30

say "reading the bookworm-backports package list from $mirror"
apt-get "$@" -q update >"$work/update.log" 2>&1 || give_up "apt-get update failed ($(tail -n 1 "$work/update.log"))"
# apt-get update reports an unreachable mirror only as a warning.
if grep -q '^Err:' "$work/update.log"; then
  give_up "cannot read $mirror ($(grep -m 1 '^Err:' "$work/update.log" | cut -c1-160))"
fi

version=$(apt-cache "$@" madison openssh-client 2>/dev/null |
  awk -F'|' -v want="$want" '$3 ~ /bookworm-backports/ {
      v = $2; gsub(/ /, "", v); if (index(v, want) == 1) { print v; exit } }')
[ -n "$version" ] || give_up "bookworm-backports carries no openssh-client $want"

say "downloading openssh-client $version"
(cd "$work/deb" && apt-get "$@" -q download "openssh-client=$version") >"$work/download.log" 2>&1 ||
  give_up "apt-get download failed ($(tail -n 1 "$work/download.log"))"
deb=
for f in "$work"/deb/openssh-client_*.deb; do [ -f "$f" ] && deb=$f; done
[ -n "$deb" ] || give_up "the downloaded package is missing"

rm -rf "$dest.partial"
mkdir -p "$dest.partial" || give_up "cannot create $dest.partial"
dpkg -x "$deb" "$dest.partial" || give_up "dpkg -x failed"

# It must run here with the system's libraries and report the expected release.
banner=$("$dest.partial/usr/bin/ssh" -V 2>&1) || give_up "the unpacked ssh does not run: $banner"
case $banner in
  OpenSSH_10.0*) ;;
  *) give_up "the unpacked ssh reports '$banner'" ;;
esac

rm -rf "$dest"
mv "$dest.partial" "$dest" || give_up "cannot move the client into $dest"
say "installed $banner as $dest/usr/bin/ssh"
