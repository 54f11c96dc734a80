#!/usr/bin/env python3
"""Host memory and threads under half-open connections, quelmo beside a
private OpenSSH sshd in the same run (started as bench/compare.py starts it).

usage: bench/halfopen.py [-n 200] [--demo build/default/quelmo-demo]

Each half-open client connects, sends its identification line and a KEXINIT
and then nothing more: what a slow-loris attacker holds before login. quelmo
runs with --max-conns 1024 and sshd with MaxStartups raised to match, so
both keep every connection; the figures are the server's RSS growth over
its idle state (PSS, so shared pages count once) and its thread (or process) count with all of them open.
Shares of the slots refuse most of them from one address, so the clients
come from 127.0.0.2 onwards, 8 per address.
"""
import argparse
import os
import socket
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
import compare  # noqa: E402


def kexinit():
    names = [b"curve25519-sha256", b"ssh-ed25519", b"aes128-ctr", b"aes128-ctr",
             b"hmac-sha2-256", b"hmac-sha2-256", b"none", b"none", b"", b""]
    body = bytes([20]) + os.urandom(16)
    for n in names:
        body += struct.pack(">I", len(n)) + n
    body += b"\0" + b"\0\0\0\0"
    pad = 8 - (len(body) + 5) % 8
    pad += 8 if pad < 4 else 0
    return struct.pack(">IB", len(body) + pad + 1, pad) + body + b"\0" * pad


def threads_and_rss(pids):
    return benchlib.proc_sum(pids, "status", "Threads:"), compare.pss_kib(pids)


def half_open(srv, n):
    socks = []
    for i in range(n):
        s = socket.socket()
        s.bind(("127.0.0.%d" % (2 + i // 8), 0))
        s.settimeout(5)
        s.connect(("127.0.0.1", srv.port))
        s.sendall(b"SSH-2.0-halfopen_1.0\r\n" + kexinit())
        socks.append(s)
    time.sleep(2)  # let every server thread or process reach its wait
    return socks


def measure(srv, n):
    t0, r0 = threads_and_rss(srv.pids())
    socks = half_open(srv, n)
    pids = srv.pids()
    t1, r1 = threads_and_rss(pids)
    alive = 0
    for s in socks:
        s.setblocking(False)
        try:
            alive += s.recv(1 << 16) != b""
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
        s.close()
    return {"idle_kib": r0, "kib": r1 - r0, "threads": t1, "idle_threads": t0, "procs": len(pids),
            "alive": alive}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=200)
    ap.add_argument("--demo", default=os.path.join(compare.ROOT, "build", "default", "quelmo-demo"))
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as work:
        key = os.path.join(work, "client")
        rsa = os.path.join(work, "rsa")
        compare.subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        compare.subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "3072", "-N", "",
                                "-f", rsa], check=True)
        compare.Quelmo.max_conns = 1024
        rows = []
        for make in (lambda: compare.Quelmo(work, args.demo, key + ".pub", rsa, work),
                     lambda: compare.OpenSSH(work, key + ".pub", rsa, work)):
            srv = make()
            try:
                rows.append((srv.name, measure(srv, args.n)))
            finally:
                srv.stop()
    print("%d half-open connections (version line and KEXINIT sent, then silence)" % args.n)
    print("%-8s %10s %12s %14s %8s %10s" % ("server", "idle PSS KiB", "growth KiB", "KiB per conn",
                                            "threads", "processes"))
    for name, m in rows:
        print("%-8s %10d %12d %14.1f %8d %10d   (%d still open)" % (
            name, m["idle_kib"], m["kib"], m["kib"] / max(1, args.n), m["threads"], m["procs"], m["alive"]))


if __name__ == "__main__":
    main()
