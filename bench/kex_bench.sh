#!/usr/bin/env bash
# Connection set-up cost: median wall time of an OpenSSH client connection
# that completes the key exchange and is refused at user authentication,
# for every key exchange and host key, over loopback.
#
# usage: bench/kex_bench.sh [build-dir] [runs]
#   build-dir  folder holding libquelmo.so (default: build/default)
#   runs       connections per case (default: 21)
# An OpenSSH 10 client in build/openssh10 (scripts/fetch-openssh10.sh) or in
# $QUELMO_OPENSSH10_DIR adds mlkem768x25519-sha256. The system client (OpenSSH
# 9.x) covers sntrup761x25519-sha512@openssh.com.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
runs=${2:-21}
lib="$PWD/$build/libquelmo.so"
[ -e "$lib" ] || { echo "no $lib: build the quelmo target first" >&2; exit 1; }
ssh10="${QUELMO_OPENSSH10_DIR:-$PWD/build/openssh10}/usr/bin/ssh"

QUELMO_LIB="$lib" RUNS="$runs" SSH10="$ssh10" /usr/bin/python3 - <<'EOF'
import ctypes as C, os, shutil, statistics, subprocess, tempfile, time

lib = C.CDLL(os.environ["QUELMO_LIB"])
lib.quelmo_start.argtypes = [C.c_char_p, C.c_int32, C.c_char_p, C.c_char_p]
lib.quelmo_host_pubkey_line.restype = C.c_char_p
lib.quelmo_last_error.restype = C.c_char_p
runs = int(os.environ["RUNS"])
ssh10 = os.environ["SSH10"]

d = tempfile.mkdtemp(prefix="quelmo-kexbench-")
rsa = os.path.join(d, "rsa")
subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "3072", "-N", "", "-f", rsa], check=True)
if lib.quelmo_start(b"127.0.0.1", 0, os.path.join(d, "hostkey").encode(), rsa.encode()) != 0:
    raise SystemExit("start failed: %s" % lib.quelmo_last_error().decode())
port = lib.quelmo_port()
kh = os.path.join(d, "known_hosts")
with open(kh, "w") as f:
    f.write("[127.0.0.1]:%d %s\n" % (port, " ".join(lib.quelmo_host_pubkey_line().decode().split()[:2])))
    f.write("[127.0.0.1]:%d %s\n" % (port, " ".join(open(rsa + ".pub").read().split()[:2])))

kexes = ["curve25519-sha256", "sntrup761x25519-sha512@openssh.com", "diffie-hellman-group14-sha256",
         "diffie-hellman-group16-sha512"]
supported = subprocess.run(["ssh", "-Q", "kex"], capture_output=True, text=True).stdout.split()
clients = [("ssh", k) for k in kexes if k in supported]
if os.access(ssh10, os.X_OK):
    clients.append((ssh10, "mlkem768x25519-sha256"))
    clients.append((ssh10, "curve25519-sha256"))
hostkeys = ["ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256"]

print("%-28s %-13s %-8s %9s %9s %9s" % ("kex", "host key", "client", "median ms", "min ms", "max ms"))
for client, kex in clients:
    for hk in hostkeys:
        cmd = [client, "-F", "/dev/null", "-p", str(port), "-o", "UserKnownHostsFile=" + kh,
               "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
               "-o", "KexAlgorithms=" + kex, "-o", "HostKeyAlgorithms=" + hk,
               "-o", "PubkeyAuthentication=no", "-o", "PasswordAuthentication=no",
               "-o", "KbdInteractiveAuthentication=no", "nobody@127.0.0.1", "true"]
        times = []
        for _ in range(runs):
            t = time.perf_counter()
            r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
            times.append((time.perf_counter() - t) * 1000)
            if b"Permission denied" not in r.stderr:
                raise SystemExit("%s %s: unexpected result: %s" % (kex, hk, r.stderr.decode()))
        print("%-28s %-13s %-8s %9.1f %9.1f %9.1f" % (kex, hk, "10.0" if client == ssh10 else "system",
                                                     statistics.median(times), min(times), max(times)))
lib.quelmo_stop()
shutil.rmtree(d, ignore_errors=True)
EOF
