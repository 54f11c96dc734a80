#!/usr/bin/python3
"""Writes seed corpora for the fuzz targets into DIR/<target>/ (made here, not copied)."""
import os
import struct
import subprocess
import sys
import tempfile


def s(b):
    b = b if isinstance(b, bytes) else b.encode()
    return struct.pack(">I", len(b)) + b


def namelist(*names):
    return s(",".join(names))


def packet(payload):
    # Protection "none": block size 8, at least 4 bytes of padding.
    pad = 8 - (5 + len(payload)) % 8
    if pad < 4:
        pad += 8
    body = bytes([pad]) + payload + bytes(pad)
    return struct.pack(">I", len(body)) + body


def kexinit(kex="curve25519-sha256,kex-strict-c-v00@openssh.com,ext-info-c", follows=0):
    p = bytes([20]) + bytes(range(16))
    p += namelist(kex) + namelist("ssh-ed25519,rsa-sha2-512")
    p += namelist("chacha20-poly1305@openssh.com,aes128-ctr") * 2
    p += namelist("hmac-sha2-256-etm@openssh.com,hmac-sha2-256") * 2
    p += namelist("none") * 2 + namelist() * 2 + bytes([follows]) + bytes(4)
    return p


def pieces(*chunks):
    return b"".join(struct.pack(">H", len(c)) + c for c in chunks)


def main(out):
    seeds = {}
    ver = b"SSH-2.0-seed_1.0\r\n"
    ecdh = bytes([30]) + s(bytes(range(1, 33)))
    dh = bytes([30]) + s(b"\x02" + bytes(255))
    sntrup = bytes([30]) + s(bytes(i * 7 % 256 for i in range(1158)) + bytes(range(1, 33)))
    seeds["fuzz_preauth"] = [
        pieces(ver),
        pieces(ver + packet(kexinit())),
        pieces(ver, packet(kexinit()), packet(ecdh), packet(bytes([21]))),
        pieces(ver, packet(kexinit("diffie-hellman-group14-sha256")), packet(dh), packet(bytes([21]))),
        pieces(ver, packet(kexinit("sntrup761x25519-sha512@openssh.com")), packet(sntrup),
               packet(bytes([21]))),
        pieces(b"banner line\r\n", ver, packet(bytes([2]) + s("x")), packet(kexinit(follows=1)), packet(ecdh)),
        pieces(ver, packet(kexinit()), packet(ecdh), packet(bytes([21])), packet(bytes([5]) + s("ssh-userauth")),
               packet(bytes([50]) + s("alice") + s("ssh-connection") + s("password") + b"\0" + s("pw")),
               packet(bytes([50]) + s("guest") + s("ssh-connection") + s("none"))),
    ]
    chan_open = bytes([90]) + s("session") + struct.pack(">III", 0, 2097152, 32768)
    req = lambda t, *rest: bytes([98]) + struct.pack(">I", 0) + s(t) + b"\1" + b"".join(rest)
    seeds["fuzz_postauth"] = [
        pieces(chan_open, req("subsystem", s("echo")), bytes([94]) + struct.pack(">I", 0) + s("hello"),
               bytes([96, 0, 0, 0, 0]), bytes([97, 0, 0, 0, 0])),
        pieces(chan_open, req("exec", s("true ok")), bytes([93]) + struct.pack(">II", 0, 1000)),
        pieces(chan_open, req("pty-req", s("xterm")), req("env", s("A"), s("B")), req("shell"),
               bytes([80]) + s("tcpip-forward") + b"\1" + s("0.0.0.0") + struct.pack(">I", 0)),
        pieces(bytes([90]) + s("direct-tcpip") + struct.pack(">III", 1, 100, 100)),
    ]
    d = tempfile.mkdtemp()
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/k"], check=True)
    keytext = open(d + "/k", "rb").read()
    pub = open(d + "/k.pub", "rb").read()
    blob = __import__("base64").b64decode(pub.split()[1])
    seeds["fuzz_parsers"] = [
        bytes([0]) + kexinit()[1:],
        bytes([1]) + keytext,
        bytes([2]) + struct.pack(">HH", len(blob), 64) + blob + bytes(64) + b"data",
        bytes([3]) + pub,
        bytes([4]) + pub.split()[1],
        bytes([5]) + b"ls -l 'a b' \"c d\" e\\ f",
        bytes([6]) + b"ls -l docs/a.txt docs/sub 12 word",
        bytes([7]) + s(b"\x00\x80") + s(b"\x7f") + s(b""),
    ]
    # SFTP: selector byte (1 = INIT first, 2 = end of input last), then pieces.
    fx = lambda t, rid, *f: (lambda b: struct.pack(">I", len(b)) + b)(bytes([t]) + struct.pack(">I", rid) + b"".join(f))
    u32 = lambda v: struct.pack(">I", v)
    h0 = s(struct.pack(">II", 0, 1))
    seeds["fuzz_sftp"] = [
        bytes([1]) + pieces(fx(16, 1, s(".")), fx(11, 2, s("/")), fx(12, 3, h0), fx(12, 4, h0), fx(4, 5, h0)),
        bytes([3]) + pieces(fx(3, 1, s("/rw/new.txt"), u32(0x1a), u32(4), u32(0o644)),
                            fx(6, 2, h0, struct.pack(">Q", 0), s("data")), fx(5, 3, h0, struct.pack(">QI", 0, 100)),
                            fx(10, 4, h0, u32(8), u32(1), u32(2)), fx(8, 5, h0), fx(4, 6, h0)),
        bytes([1]) + pieces(fx(14, 1, s("/rw/d"), u32(0)), fx(18, 2, s("/rw/d"), s("/rw/e")),
                            fx(200, 3, s("posix-rename@openssh.com"), s("/rw/e"), s("/rw/f")), fx(15, 4, s("/rw/f")),
                            fx(13, 5, s("/rw/a.txt")), fx(19, 6, s("/rw/out")), fx(17, 7, s("/rw/sub/../../..")),
                            fx(7, 8, s("/hidden")), fx(9, 9, s("/rw/sub/b.txt"), u32(4), u32(0o600))),
        bytes([1]) + pieces(fx(200, 1, s("statvfs@openssh.com"), s("/rw")), fx(200, 2, s("limits@openssh.com")),
                            fx(3, 3, s("/ro/r.txt"), u32(1), u32(0)), fx(200, 4, s("fstatvfs@openssh.com"), h0),
                            fx(200, 5, s("fsync@openssh.com"), h0), fx(20, 6, s("/rw/l"), s("/etc"))),
        bytes([0]) + pieces(fx(3, 1, s("/rw/x"))[:7], fx(3, 1, s("/rw/x"))[7:]),
    ]
    for name, items in seeds.items():
        os.makedirs(os.path.join(out, name), exist_ok=True)
        for i, data in enumerate(items):
            with open(os.path.join(out, name, "seed%02d" % i), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "fuzz/corpus")
