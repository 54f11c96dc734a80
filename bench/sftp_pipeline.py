#!/usr/bin/python3
"""Host memory under an SFTP client that pipelines READs without reading:
quelmo's SFTP companion (bench/sftp_host.py) and sshd with its sftp-server,
started privately as bench/sftp_compare.py does, in the same run.  Each
channel sends all its READ requests (32 KiB each) before it reads a single
answer, then reads them all and checks their order and content.  Reports the
peak of the summed VmRSS of the server's processes over the run, above what
they held before, and the wall time.

usage: bench/sftp_pipeline.py [--conns 4] [--chans 4] [--reads 3000]
"""
import argparse
import os
import socket
import struct
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import paramiko  # noqa: E402

from compare import rss_kib, tree_pids  # noqa: E402
from sftp_compare import OpenSshSftp, QuelmoSftp, ROOT  # noqa: E402

PIECE = 32768
FILE_SIZE = 1 << 20


class Sampler(threading.Thread):
    def __init__(self, srv):
        super().__init__(daemon=True)
        self.srv, self.peak, self.stop = srv, 0, False

    def run(self):
        while not self.stop:
            self.peak = max(self.peak, rss_kib(tree_pids(self.srv.pids()[0])))
            time.sleep(0.01)


def exact(ch, n):
    out = bytearray()
    while len(out) < n:
        c = ch.recv(n - len(out))
        if not c:
            raise RuntimeError("channel ended after %d of %d bytes" % (len(out), n))
        out += c
    return bytes(out)


def answer(ch):
    n = struct.unpack(">I", exact(ch, 4))[0]
    b = exact(ch, n)
    return b[0], b[1:]


def open_channel(t, path):
    ch = t.open_session()
    ch.settimeout(120)
    ch.invoke_subsystem("sftp")
    ch.sendall(struct.pack(">IBI", 5, 1, 3))
    assert answer(ch)[0] == 2
    p = path.encode()
    ch.sendall(struct.pack(">IBII", 17 + len(p), 3, 0, len(p)) + p + struct.pack(">II", 1, 0))
    typ, body = answer(ch)
    assert typ == 102, (typ, body)
    return ch, body[8:8 + struct.unpack(">I", body[4:8])[0]]


def run(srv, key, args, content):
    base = rss_kib(tree_pids(srv.pids()[0]))
    sampler = Sampler(srv)
    sampler.start()
    t0 = time.time()
    ts, chans = [], []
    for _ in range(args.conns):
        t = paramiko.Transport(socket.create_connection(("127.0.0.1", srv.port), timeout=10))
        t.connect(username=srv.user, pkey=paramiko.Ed25519Key.from_private_key_file(key))
        ts.append(t)
        for _ in range(args.chans):
            chans.append(open_channel(t, srv.remote_dir + "/f"))
    for ch, h in chans:
        ch.sendall(b"".join(struct.pack(">IBII", 21 + len(h), 5, i + 1, len(h)) + h +
                            struct.pack(">QI", (i * PIECE) % FILE_SIZE, PIECE) for i in range(args.reads)))
    bad = []

    def drain(ch):
        for i in range(args.reads):
            typ, body = answer(ch)
            off = (i * PIECE) % FILE_SIZE
            if typ != 103 or struct.unpack(">I", body[:4])[0] != i + 1 or body[8:] != content[off:off + PIECE]:
                bad.append(i)
                return

    readers = [threading.Thread(target=drain, args=(ch,)) for ch, _ in chans]
    for r in readers:
        r.start()
    for r in readers:
        r.join()
    wall = time.time() - t0
    time.sleep(0.2)
    sampler.stop = True
    sampler.join()
    for t in ts:
        t.close()
    return {"base": base, "peak": sampler.peak, "wall": wall, "bad": len(bad)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--conns", type=int, default=4)
    ap.add_argument("--chans", type=int, default=4)
    ap.add_argument("--reads", type=int, default=3000)
    ap.add_argument("--libdir", default=os.path.join(ROOT, "build", "default"))
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="quelmo-pipebench-")
    os.chmod(work, 0o755)
    share = os.path.join(work, "share")
    os.makedirs(share)
    os.chmod(share, 0o777)
    content = os.urandom(FILE_SIZE)
    with open(os.path.join(share, "f"), "wb") as f:
        f.write(content)
    os.chmod(os.path.join(share, "f"), 0o644)
    key = os.path.join(work, "id_ed25519")
    os.system("ssh-keygen -q -t ed25519 -N '' -f %s" % key)
    servers = [QuelmoSftp(work, args.libdir, key + ".pub", share), OpenSshSftp(work, key + ".pub", share)]
    try:
        print("%d connections x %d channels x %d READs of 32 KiB, sent before reading" %
              (args.conns, args.chans, args.reads))
        print("| server | answers lost or out of order | peak RSS above start | wall |")
        print("|---|---|---|---|")
        for s in servers:
            r = run(s, key, args, content)
            print("| %s | %d | %.1f MiB | %.1f s |" % (s.name, r["bad"], (r["peak"] - r["base"]) / 1024, r["wall"]))
    finally:
        for s in servers:
            s.stop()


if __name__ == "__main__":
    main()
