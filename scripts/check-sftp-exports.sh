#!/usr/bin/env bash
# libquelmo_sftp.so must export exactly the quelmo_sftp_ functions of its
# header, and call into libquelmo only through functions of include/quelmo.h.
# usage: scripts/check-sftp-exports.sh [LIBQUELMO_SFTP] [LIBQUELMO]
set -euo pipefail
here=$(dirname "$0")
lib=${1:-build/default/libquelmo_sftp.so}
core=${2:-$(dirname "$lib")/libquelmo.so}
hdr=$here/../sftp/include/quelmo_sftp.h
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWw]$/ {print $3}' | sort)
others=$(nm -D --defined-only "$lib" | awk '$2 !~ /^[TtWwA]$/ {print $3}')
declared=$(grep -oE 'QUELMO_SFTP_API [^(]*\bquelmo_sftp_[a-z0-9_]+\(' "$hdr" | grep -oE 'quelmo_sftp_[a-z0-9_]+' | sort)
if [ -n "$others" ]; then echo "unexpected exported data: $others"; exit 1; fi
if [ "$exported" != "$declared" ]; then
  echo "exports differ from quelmo_sftp.h:"; diff <(echo "$declared") <(echo "$exported") || true; exit 1
fi
public=$(grep -oE 'QUELMO_API [^(]*\bquelmo_[a-z0-9_]+\(' "$here/../include/quelmo.h" | grep -oE 'quelmo_[a-z0-9_]+' | sort)
used=$(nm -D --undefined-only "$lib" | awk '{print $2}' | grep -E '^quelmo_' | sort || true)
extra=$(comm -23 <(echo "$used") <(echo "$public"))
if [ -n "$extra" ]; then echo "libquelmo_sftp uses non-public core symbols: $extra"; exit 1; fi
"$here/check-exports.sh" "$core"
echo "sftp exports: $(echo "$exported" | wc -l) quelmo_sftp_ functions, nothing else; core calls: $(echo "$used" | tr '\n' ' ')"
