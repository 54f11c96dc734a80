"""Flow control between a host and its clients: the SFTP companion under a
client that pipelines thousands of READs before it reads anything (in a
child host, whose memory is measured from /proc), a host thread streaming to
a slow reader through quelmo_channel_send, and input pause with a real client."""
import ctypes as C
import os
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from conftest import OPEN_FN, DATA_FN, CLOSE_FN, lib_path, load_lib, sanitizer_runtimes

paramiko = pytest.importorskip("paramiko")

DRAIN_FN = C.CFUNCTYPE(None, C.c_void_p, C.c_uint64, C.c_void_p)


class Ops(C.Structure):
    _fields_ = [("size", C.c_uint32), ("open_cb", OPEN_FN), ("data_cb", DATA_FN),
                ("close_cb", CLOSE_FN), ("drain_cb", DRAIN_FN), ("drain_level", C.c_uint32)]


def ext_lib():
    lib = load_lib()
    for name, args, res in (
            ("quelmo_register_subsystem_ops", [C.c_char_p, C.POINTER(Ops), C.c_void_p], C.c_int32),
            ("quelmo_channel_id_of", [C.c_void_p], C.c_uint64),
            ("quelmo_channel_send", [C.c_uint64, C.c_char_p, C.c_int32], C.c_int32),
            ("quelmo_channel_end", [C.c_uint64, C.c_int32], C.c_int32),
            ("quelmo_channel_pause", [C.c_uint64, C.c_int32], C.c_int32)):
        f = getattr(lib, name)
        f.argtypes = args
        f.restype = res
    return lib


def register_ops(qm, name, on_open, on_data, on_close=None, on_drain=None, level=0):
    lib = ext_lib()
    ops = Ops(C.sizeof(Ops), OPEN_FN(on_open), DATA_FN(on_data),
              CLOSE_FN(on_close) if on_close else CLOSE_FN(),
              DRAIN_FN(on_drain) if on_drain else DRAIN_FN(), level)
    qm._keep.append(ops)
    assert lib.quelmo_register_subsystem_ops(name.encode(), C.byref(ops), None) == 0, qm.last_error()
    qm._subsystems.append(name)
    return lib


def connect(qm, key_path, user="alice"):
    t = paramiko.Transport(socket.create_connection(("127.0.0.1", qm.port), timeout=10))
    t.connect(username=user, pkey=paramiko.Ed25519Key.from_private_key_file(key_path))
    return t


def wait_for(cond, what, timeout=20):
    deadline = time.time() + timeout
    while not cond():
        if time.time() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


# ---- a host thread streaming by id ----

def test_host_thread_streams_to_a_slow_reader(qm, client_keys):
    qm.add_user_key("alice", client_keys["ed25519"][1])
    qm.start()
    records, size = 3000, 1000
    drained = threading.Event()
    state = {"refused": 0, "sent": 0, "error": None}

    def producer(cid):
        lib = ext_lib()
        try:
            for i in range(records):
                rec = (b"R%07d:" % i).ljust(size - 1, b"r") + b"\n"
                for _ in range(100000):
                    rc = lib.quelmo_channel_send(cid, rec, len(rec))
                    if rc == len(rec):
                        break
                    assert rc == -5, rc
                    state["refused"] += 1
                    drained.wait(1)
                    drained.clear()
                state["sent"] += 1
            assert lib.quelmo_channel_end(cid, 3) == 0
            assert lib.quelmo_channel_send(cid, b"x", 1) == -6
        except AssertionError as e:
            state["error"] = e

    def on_open(user, ch, _p):
        cid = ext_lib().quelmo_channel_id_of(ch)
        assert cid != 0
        threading.Thread(target=producer, args=(cid,), daemon=True).start()
        return 1

    def on_drain(ctx, pending, _p):
        drained.set()

    register_ops(qm, "stream", on_open, lambda ctx, d, n, p: 0, on_drain=on_drain, level=65536)
    t = connect(qm, client_keys["ed25519"][0])
    try:
        ch = t.open_session(window_size=65536, max_packet_size=16384)
        ch.settimeout(30)
        ch.invoke_subsystem("stream")
        got = bytearray()
        for _ in range(200000):
            chunk = ch.recv(8192)
            if not chunk:
                break
            got += chunk
            if len(got) < 400000:
                time.sleep(0.001)  # slow at first: the producer runs ahead
        assert ch.recv_exit_status() == 3
    finally:
        t.close()
    assert state["error"] is None, state["error"]
    assert len(got) == records * size
    for i in range(records):
        assert got[i * size:i * size + 9] == b"R%07d:" % i


# ---- pause with a real client ----

def test_pause_holds_the_client_back_then_resume_delivers_in_order(qm, client_keys):
    qm.add_user_key("alice", client_keys["ed25519"][1])
    qm.start()
    seen = {"data": bytearray(), "cid": 0, "eof": 0}

    def on_open(user, ch, _p):
        lib = ext_lib()
        seen["cid"] = lib.quelmo_channel_id_of(ch)
        seen["ch"] = ch
        assert lib.quelmo_channel_pause(seen["cid"], 1) == 0
        return 1

    def on_data(ctx, data, n, _p):
        if n == 0:
            seen["eof"] += 1
            qm.write(seen["ch"], b"total %d" % len(seen["data"]))
            qm.close_channel(seen["ch"], 0)
            return 0
        seen["data"] += C.string_at(data, n)
        return 0

    register_ops(qm, "sink", on_open, on_data)
    payload = os.urandom(3 * 1024 * 1024)  # more than the 2 MiB window granted
    t = connect(qm, client_keys["ed25519"][0])
    try:
        ch = t.open_session()
        ch.settimeout(30)
        ch.invoke_subsystem("sink")
        sender = threading.Thread(target=lambda: (ch.sendall(payload), ch.shutdown_write()), daemon=True)
        sender.start()
        # The client uses up the window and is held there: no adjust comes.
        wait_for(lambda: ch.out_window_size == 0, "the client's window to run out")
        assert sender.is_alive()
        assert len(seen["data"]) == 0 and seen["eof"] == 0
        assert ext_lib().quelmo_channel_pause(seen["cid"], 0) == 0
        sender.join(30)
        assert not sender.is_alive()
        answer = b""
        for _ in range(100):
            chunk = ch.recv(100)
            if not chunk:
                break
            answer += chunk
        assert answer == b"total %d" % len(payload)
        assert ch.recv_exit_status() == 0
    finally:
        t.close()
    assert bytes(seen["data"]) == payload
    assert seen["eof"] == 1


# ---- the SFTP companion under a pipelining client, in a child host ----

CHILD_HOST = r'''
import ctypes as C, sys
core = C.CDLL(sys.argv[1] + "/libquelmo.so")
sftp = C.CDLL(sys.argv[1] + "/libquelmo_sftp.so")
core.quelmo_host_pubkey_line.restype = C.c_char_p
core.quelmo_last_error.restype = C.c_char_p
rc = [core.quelmo_add_user_key(b"alice", sys.argv[3].encode()),
      sftp.quelmo_sftp_add_dir(b"share", sys.argv[2].encode(), 0, b"*"),
      sftp.quelmo_sftp_register(b"sftp"),
      core.quelmo_start(b"127.0.0.1", 0, sys.argv[4].encode(), None)]
if any(rc):
    sys.exit("set-up failed %r %s" % (rc, core.quelmo_last_error()))
print(core.quelmo_port(), flush=True)
for line in sys.stdin:
    st = dict(l.split(":", 1) for l in open("/proc/self/status") if ":" in l)
    print(int(st["VmRSS"].split()[0]), int(st["VmHWM"].split()[0]), flush=True)
core.quelmo_stop()
'''

FILE_SIZE = 1 << 20
PIECE = 32768


class ChildHost:
    def __init__(self, tmp, key_line):
        share = tmp / "share"
        share.mkdir()
        self.content = os.urandom(FILE_SIZE)
        (share / "f").write_bytes(self.content)
        env = dict(os.environ)
        if sanitizer_runtimes():
            env["LD_PRELOAD"] = sanitizer_runtimes()
        self.p = subprocess.Popen([sys.executable, "-c", CHILD_HOST, os.path.dirname(lib_path()),
                                   str(share), key_line, str(tmp / "hostkey")],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.port = int(self.p.stdout.readline())

    def mem_kib(self):
        """(VmRSS, VmHWM) of the host process in KiB."""
        self.p.stdin.write("mem\n")
        self.p.stdin.flush()
        rss, hwm = self.p.stdout.readline().split()
        return int(rss), int(hwm)

    def close(self):
        self.p.stdin.close()
        self.p.wait(30)


class RawSftp:
    """SFTP packets over one paramiko channel, with nothing in between."""

    def __init__(self, t):
        self.ch = t.open_session()
        self.ch.settimeout(60)
        self.ch.invoke_subsystem("sftp")
        self.ch.sendall(struct.pack(">IBI", 5, 1, 3))
        assert self.answer()[0] == 2
        path = b"/share/f"
        self.ch.sendall(struct.pack(">IBII", 17 + len(path), 3, 0, len(path)) + path +
                        struct.pack(">II", 1, 0))
        typ, body = self.answer()
        assert typ == 102, typ
        self.handle = body[8:8 + struct.unpack(">I", body[4:8])[0]]

    def exact(self, n):
        out = bytearray()
        while len(out) < n:
            chunk = self.ch.recv(n - len(out))
            assert chunk, "channel ended after %d of %d bytes" % (len(out), n)
            out += chunk
        return bytes(out)

    def answer(self):
        n = struct.unpack(">I", self.exact(4))[0]
        body = self.exact(n)
        return body[0], body[1:]

    def send_reads(self, count):
        h = self.handle
        reqs = b"".join(struct.pack(">IBII", 1 + 4 + 4 + len(h) + 12, 5, i + 1, len(h)) + h +
                        struct.pack(">QI", (i * PIECE) % FILE_SIZE, PIECE) for i in range(count))
        self.ch.sendall(reqs)

    def check_answers(self, content, count):
        for i in range(count):
            typ, body = self.answer()
            assert typ == 103, (i, typ, body[:40])
            rid, n = struct.unpack(">II", body[:8])
            assert rid == i + 1, (i, rid)
            off = (i * PIECE) % FILE_SIZE
            assert body[8:8 + n] == content[off:off + PIECE], i


@pytest.fixture
def child(tmp_path, client_keys):
    if not os.path.exists(os.path.join(os.path.dirname(lib_path()), "libquelmo_sftp.so")):
        pytest.skip("libquelmo_sftp.so is not built beside libquelmo.so")
    h = ChildHost(tmp_path, client_keys["ed25519"][1])
    try:
        yield h
    finally:
        h.close()


def child_connect(h, client_keys):
    t = paramiko.Transport(socket.create_connection(("127.0.0.1", h.port), timeout=10))
    t.connect(username="alice", pkey=paramiko.Ed25519Key.from_private_key_file(client_keys["ed25519"][0]))
    return t


@pytest.mark.parametrize("conns,chans,reads", [(1, 1, 3000), (3, 3, 600)], ids=["one-channel", "3x3"])
def test_sftp_pipeline_without_reading_gets_every_answer_in_bounded_memory(child, client_keys,
                                                                            conns, chans, reads):
    base_rss, base_hwm = child.mem_kib()
    ts = [child_connect(child, client_keys) for _ in range(conns)]
    try:
        raws = [RawSftp(t) for t in ts for _ in range(chans)]
        for r in raws:
            r.send_reads(reads)
        # Nothing read yet: each channel's answers stop at the companion's
        # level, the requests behind them wait inside the granted window.
        errors = []

        def drain(r):
            try:
                r.check_answers(child.content, reads)
            except AssertionError as e:
                errors.append(e)

        readers = [threading.Thread(target=drain, args=(r,)) for r in raws]
        for th in readers:
            th.start()
        for th in readers:
            th.join(300)
        assert not any(th.is_alive() for th in readers)
        assert not errors, errors[0]
    finally:
        for t in ts:
            t.close()
    rss, hwm = child.mem_kib()
    grown_mib = (hwm - base_hwm) / 1024
    n = conns * chans
    # Per channel at most the 2 MiB window of held requests, the level's worth
    # of answers and the connection's 1 MiB send queue: a few MiB, where
    # answering everything at once took 16 MiB per channel (and then lost the rest).
    # A sanitized host keeps freed blocks in quarantine (16 MiB in the test
    # command) and adds its own shadow: room for that, still well below what
    # answering everything at once takes.
    slack = 24 if sanitizer_runtimes() else 0
    assert grown_mib < 4 * n + 8 + slack, "host peak grew by %.1f MiB for %d channels" % (grown_mib, n)
    print("host VmHWM grew %.1f MiB for %d channel(s) x %d READs" % (grown_mib, n, reads))
