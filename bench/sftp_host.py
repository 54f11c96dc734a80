#!/usr/bin/python3
"""A minimal SFTP host for the benchmark: loads libquelmo.so and
libquelmo_sftp.so with ctypes, serves one writable directory as /share to
one key, and runs until its standard input closes.  All the serving happens
on the libraries' own threads; Python only configures.

usage: bench/sftp_host.py LIBDIR PORT DIR AUTHORIZED_KEY_LINE HOSTKEY
"""
import ctypes as C
import sys


def main():
    libdir, port, share, key_line, hostkey = sys.argv[1:6]
    core = C.CDLL(libdir + "/libquelmo.so")
    sftp = C.CDLL(libdir + "/libquelmo_sftp.so")
    core.quelmo_last_error.restype = C.c_char_p
    sftp.quelmo_sftp_last_error.restype = C.c_char_p
    core.quelmo_host_pubkey_line.restype = C.c_char_p
    core.quelmo_set_rekey_limits.argtypes = [C.c_int64, C.c_int32]
    checks = [
        core.quelmo_add_user_key(b"bench", key_line.encode()),
        sftp.quelmo_sftp_add_dir(b"share", share.encode(), 1, b"*"),
        sftp.quelmo_sftp_register(b"sftp"),
        # Same rekey policy as sshd's default for these ciphers: by volume only.
        core.quelmo_set_rekey_limits(0, 0),
        core.quelmo_start(b"127.0.0.1", int(port), hostkey.encode(), None),
    ]
    if any(checks):
        sys.exit("set-up failed: %r %s %s" % (checks, core.quelmo_last_error(), sftp.quelmo_sftp_last_error()))
    print("known_hosts line:", core.quelmo_host_pubkey_line().decode(), flush=True)
    sys.stdin.read()
    core.quelmo_stop()


if __name__ == "__main__":
    main()
