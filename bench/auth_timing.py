#!/usr/bin/python3
"""Time of a failed password login, by cause: a known user with a wrong
password, an unknown user, and a user that holds only a public key.

The three should cost the same key derivation, so that the reply time does
not tell which names hold passwords. Each attempt comes from its own
loopback address (127.0.9.x / 127.0.10.x), so the per-address back-off never
adds to the measurement, and only the USERAUTH round trip is timed.

Usage: QUELMO_LIB=build/default/libquelmo.so bench/auth_timing.py [attempts per cause]
"""
import ctypes as C
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import paramiko

HERE = os.path.dirname(os.path.abspath(__file__))


def load():
    path = os.environ.get("QUELMO_LIB") or os.path.join(HERE, "..", "build", "default", "libquelmo.so")
    lib = C.CDLL(path)
    lib.quelmo_start.argtypes = [C.c_char_p, C.c_int32, C.c_char_p, C.c_char_p]
    lib.quelmo_add_user_password.argtypes = [C.c_char_p, C.c_char_p]
    lib.quelmo_add_user_key.argtypes = [C.c_char_p, C.c_char_p]
    lib.quelmo_last_error.restype = C.c_char_p
    return lib


def sources():
    for third in (9, 10, 11):
        for fourth in range(1, 255):
            yield "127.0.%d.%d" % (third, fourth)


def one_attempt(port, src, user):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(src, 0))
    t = paramiko.Transport(sock)
    try:
        t.start_client(timeout=10)
        try:
            t.auth_none(user)  # service request and method list, outside the timing
        except paramiko.BadAuthenticationType:
            pass
        t0 = time.perf_counter()
        try:
            t.auth_password(user, "not-the-password", fallback=False)
            raise SystemExit("unexpected success for %s" % user)
        except paramiko.AuthenticationException:
            pass
        return time.perf_counter() - t0
    finally:
        t.close()


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    lib = load()
    assert lib.quelmo_add_user_password(b"known", b"the-password") == 0
    d = tempfile.mkdtemp(prefix="quelmo-bench-")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d, "k")],
                   check=True)
    with open(os.path.join(d, "k.pub")) as f:
        line = f.read().strip()
    assert lib.quelmo_add_user_key(b"keyonly", line.encode()) == 0, lib.quelmo_last_error()
    rc = lib.quelmo_start(b"127.0.0.1", 0, os.path.join(d, "hostkey").encode(), None)
    assert rc == 0, lib.quelmo_last_error()
    port = lib.quelmo_port()
    causes = [("wrong password", "known"), ("unknown user", "nobody"),
              ("key-only user", "keyonly")]
    times = {c: [] for c, _ in causes}
    addr = sources()
    try:
        for _ in range(n):  # interleaved, so drift affects every cause alike
            for cause, user in causes:
                times[cause].append(one_attempt(port, next(addr), user))
    finally:
        lib.quelmo_stop()
    print("failed password attempt, %d per cause (ms):" % n)
    for cause, _ in causes:
        v = [x * 1000 for x in times[cause]]
        print("  %-15s median %8.1f   min %8.1f   max %8.1f   stdev %6.1f"
              % (cause, statistics.median(v), min(v), max(v), statistics.pstdev(v)))


if __name__ == "__main__":
    main()
