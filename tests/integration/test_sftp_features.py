"""The SFTP companion's server-side copy (copy-data), home folders ("~",
home-directory, expand-path@openssh.com), ".." at the top of the tree, the
modes SETSTAT and FSETSTAT set, and the per-user handle budget: with
OpenSSH's sftp, and over a raw packet stream for the edge cases.

The budget is tested against a host process of its own, run as an ordinary
user under a descriptor limit (this file, run as a program, is that host)."""
import json
import os
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time

import pytest

from test_sftp import (CLOSE, EXTENDED, FSETSTAT, FX_FAILURE, FX_NO_SUCH_FILE, FX_OK,
                       FX_PERMISSION_DENIED, HANDLE, MKDIR, NAME, NO_ATTRS, OPEN, OPENDIR, PF_CREAT, PF_READ,
                       PF_TRUNC, PF_WRITE, REALPATH, SETSTAT, STAT, STATUS, Raw, client_key, current_umask, run_sftp_batch,
                       s_, scp, sftp)  # noqa: F401 (sftp is the fixture)

PF_APPEND = 4


def name1(rest):
    """The one path of a NAME answer (rest after the request id)."""
    assert struct.unpack(">I", rest[:4])[0] == 1
    return rest[8:8 + struct.unpack(">I", rest[4:8])[0]].decode()


def status_text(rest):
    return rest[8:8 + struct.unpack(">I", rest[4:8])[0]].decode()


# ---- OpenSSH's sftp: cp, cd ~, ~/name, cd .. at the top ----

def test_openssh_cp_home_and_dotdot(qm, sftp):
    bobdir = sftp.base / "bobdir"
    (bobdir / "x").mkdir()
    (bobdir / "x" / "inner.txt").write_bytes(b"inner\n")
    data = os.urandom(3 * 1024 * 1024 + 5)
    (sftp.base / "share" / "big.bin").write_bytes(data)
    r = run_sftp_batch(qm, sftp, [
        # The client makes "~" relative to its working directory, so "~"
        # reaches the home from the top ("/~"), as here, not from inside a folder.
        "ls ~/x",
        "cp /share/big.bin ~/copy.bin",      # between folders: /share to bob's own
        "cd ~", "pwd",
        "cp copy.bin x/again.bin",           # within a folder
        "cd ..", "pwd", "cd ..", "pwd",      # the second ".." is at the top
        "cd /../..", "pwd", "ls"], user="bob")
    out = r.stdout.decode(errors="replace")
    assert r.returncode == 0, out + r.stderr.decode(errors="replace")
    pwds = [l for l in out.splitlines() if l.startswith("Remote working directory:")]
    assert pwds == ["Remote working directory: /bobdir", "Remote working directory: /",
                    "Remote working directory: /", "Remote working directory: /"]
    assert "inner.txt" in out.split("sftp> ls ~/x\n", 1)[1].split("sftp>", 1)[0]
    assert sorted(out.rsplit("sftp> ls\n", 1)[1].split()) == ["bobdir", "ro", "share"]
    assert (bobdir / "copy.bin").read_bytes() == data
    assert (bobdir / "x" / "again.bin").read_bytes() == data
    sftp.wait_log("sftp copy user=bob from=/share/big.bin to=/bobdir/copy.bin bytes=%d" % len(data))

    # scp asks expand-path@openssh.com for "~user" paths, both ways.
    (sftp.base / "up.txt").write_bytes(b"up\n")
    r = scp(qm, sftp, "bob@127.0.0.1:~bob/x/inner.txt", str(sftp.base / "down.txt"))
    assert r.returncode == 0, r.stderr
    r = scp(qm, sftp, str(sftp.base / "up.txt"), "bob@127.0.0.1:~bob/x/up.txt")
    assert r.returncode == 0, r.stderr
    assert (sftp.base / "down.txt").read_bytes() == b"inner\n"
    assert (bobdir / "x" / "up.txt").read_bytes() == b"up\n"

    # A user without an own folder has "/" as home.
    r = run_sftp_batch(qm, sftp, ["cd ~", "pwd", "ls ~/share"])
    out = r.stdout.decode(errors="replace")
    assert r.returncode == 0, out + r.stderr.decode(errors="replace")
    assert "Remote working directory: /\n" in out and "big.bin" in out
    # cp into a read-only folder fails; nothing appears there.
    r = run_sftp_batch(qm, sftp, ["cp /share/big.bin /ro/big.bin"])
    assert r.returncode != 0
    assert sorted(os.listdir(sftp.base / "ro")) == ["readme.txt"]


# ---- home-directory and expand-path@openssh.com ----

HOME_CASES = [
    # user, request, argument, answer (a path) or status
    ("bob", "expand-path@openssh.com", "~", "/bobdir"),
    ("bob", "expand-path@openssh.com", "~/", "/bobdir"),
    ("bob", "expand-path@openssh.com", "~/a/../b", "/bobdir/b"),
    ("bob", "expand-path@openssh.com", "~bob/c", "/bobdir/c"),
    ("bob", "expand-path@openssh.com", "~/../..", "/"),
    ("bob", "expand-path@openssh.com", "share/x", "/share/x"),
    ("bob", "expand-path@openssh.com", "", "/"),
    ("bob", "expand-path@openssh.com", "/a/~", "/a/~"),
    ("bob", "expand-path@openssh.com", "~alice/x", FX_NO_SUCH_FILE),
    ("bob", "expand-path@openssh.com", "~/" + "a" * 4094, FX_FAILURE),
    ("alice", "expand-path@openssh.com", "~/share", "/share"),
    ("alice", "expand-path@openssh.com", "~bob", FX_NO_SUCH_FILE),  # bob's folder is not told
    # "~" leading any path is the home: OpenSSH's sftp turns "cd ~" at the top into "/~"
    ("bob", "realpath", "/~", "/bobdir"),
    ("bob", "realpath", "~/x/..", "/bobdir"),
    ("bob", "realpath", "//~/x", "/bobdir/x"),
    ("bob", "realpath", "/share/~", "/share/~"),   # a file's name below the top
    ("bob", "realpath", "/~x", "/~x"),
    ("alice", "realpath", "/~/share", "/share"),
    ("bob", "home-directory", "", "/bobdir"),
    ("bob", "home-directory", "bob", "/bobdir"),
    ("bob", "home-directory", "alice", FX_NO_SUCH_FILE),
    ("alice", "home-directory", "alice", "/"),
    ("alice", "home-directory", "bob", FX_NO_SUCH_FILE),
]


def test_home_requests(qm, sftp):
    # A second folder of bob's own: the first in table order stays the home.
    (sftp.base / "bob2").mkdir()
    assert sftp.add_dir("bob2", sftp.base / "bob2", 1, "bob") == 0
    raws = {u: Raw(qm, u) for u in ("alice", "bob")}
    try:
        for user, ext, arg, want in HOME_CASES:
            if ext == "realpath":
                t, rest = raws[user].request(REALPATH, s_(arg))
            else:
                t, rest = raws[user].request(EXTENDED, s_(ext) + s_(arg))
            if isinstance(want, str):
                assert t == NAME and name1(rest) == want, (user, ext, arg, t, rest)
            else:
                assert t == STATUS and struct.unpack(">I", rest[:4])[0] == want, (user, ext, arg)
        # Requests on paths go through the home too.
        (sftp.base / "bobdir" / "b.txt").write_bytes(b"bob's\n")
        assert raws["bob"].read(raws["bob"].open(b"/~/b.txt"), 0, 100) == b"bob's\n"
        assert raws["bob"].request(STAT, s_("~/b.txt"))[0] == 105  # ATTRS
        assert raws["alice"].open(b"/~/b.txt") == FX_NO_SUCH_FILE
        # Once bob's own folders are gone, his home is "/".
        assert sftp.remove_dir("bobdir") == 0 and sftp.remove_dir("bob2") == 0
        t, rest = raws["bob"].request(EXTENDED, s_("expand-path@openssh.com") + s_("~/x"))
        assert t == NAME and name1(rest) == "/x"
    finally:
        for r in raws.values():
            r.close()


# ---- copy-data over a raw stream ----

def copy(raw, src, roff, length, dst, woff):
    t, rest = raw.request(EXTENDED, s_("copy-data") + s_(src) + struct.pack(">QQ", roff, length)
                          + s_(dst) + struct.pack(">Q", woff))
    assert t == STATUS
    return struct.unpack(">I", rest[:4])[0], status_text(rest)


SRC = bytes(range(256)) * 40  # 10240 bytes
OLD = b"o" * 100

# name, source (path, open flags), target (path, flags; None: the source's
# handle), read offset, length, write offset, status, target's bytes after
COPY_CASES = [
    ("whole-file", ("/share/src", PF_READ), ("/share/dst", PF_WRITE | PF_CREAT | PF_TRUNC),
     0, 0, 0, FX_OK, SRC),
    ("across-folders", ("/ro/readme.txt", PF_READ), ("/share/dst", PF_WRITE | PF_CREAT | PF_TRUNC),
     0, 0, 0, FX_OK, b"read only\n"),
    ("offsets", ("/share/src", PF_READ), ("/share/old", PF_WRITE),
     10, 20, 5, FX_OK, OLD[:5] + SRC[10:30] + OLD[25:]),
    ("length-past-end", ("/share/src", PF_READ), ("/share/old", PF_WRITE),
     10200, 1000, 0, FX_OK, SRC[10200:] + OLD[40:]),
    ("offset-past-end", ("/share/src", PF_READ), ("/share/old", PF_WRITE),
     50000, 0, 0, FX_OK, OLD),
    ("write-past-end", ("/share/src", PF_READ), ("/share/old", PF_WRITE),
     0, 3, 110, FX_OK, OLD + b"\0" * 10 + SRC[:3]),
    ("append-target", ("/share/src", PF_READ), ("/share/old", PF_WRITE | PF_APPEND),
     0, 4, 0, FX_OK, OLD + SRC[:4]),
    ("read-only-folder", ("/share/src", PF_READ), ("/ro/readme.txt", PF_READ),
     0, 0, 0, FX_PERMISSION_DENIED, b"read only\n"),
    ("target-opened-read-only", ("/share/src", PF_READ), ("/share/old", PF_READ),
     0, 0, 0, FX_PERMISSION_DENIED, OLD),
    ("source-write-only", ("/share/src", PF_WRITE), ("/share/old", PF_WRITE),
     0, 0, 0, FX_PERMISSION_DENIED, OLD),
    # One file: overlapping bytes are refused, others copied; to-the-end
    # stops at the end the file had, so a copy onto its tail ends.
    ("onto-itself", ("/share/old", PF_READ | PF_WRITE), None, 0, 0, 0, FX_FAILURE, OLD),
    ("onto-itself-overlap", ("/share/old", PF_READ | PF_WRITE), None, 0, 50, 49, FX_FAILURE, OLD),
    ("onto-itself-disjoint", ("/share/old", PF_READ | PF_WRITE), None, 0, 50, 50, FX_OK, OLD),
    ("onto-own-tail", ("/share/old", PF_READ | PF_WRITE), None, 0, 0, 100, FX_OK, OLD * 2),
    ("onto-itself-append", ("/share/old", PF_READ | PF_WRITE | PF_APPEND), None, 0, 0, 0, FX_OK, OLD * 2),
    ("hard-link-overlap", ("/share/old", PF_READ), ("/share/hard", PF_WRITE), 0, 10, 5, FX_FAILURE, OLD),
]


@pytest.mark.parametrize("case", COPY_CASES, ids=[c[0] for c in COPY_CASES])
def test_copy_data(qm, sftp, case):
    name, (spath, sflags), target, roff, length, woff, want, after = case
    share = sftp.base / "share"
    (share / "src").write_bytes(SRC)
    (share / "old").write_bytes(OLD)
    os.link(share / "old", share / "hard")
    raw = Raw(qm)
    try:
        hs = raw.open(spath.encode(), sflags)
        assert isinstance(hs, bytes), hs
        ht = hs
        if target:
            ht = raw.open(target[0].encode(), target[1])
            assert isinstance(ht, bytes), ht
        code, text = copy(raw, hs, roff, length, ht, woff)
        assert code == want, (code, text)
        if name.startswith(("onto-itself", "hard-link")) and want == FX_FAILURE:
            assert text == "Source and target overlap in the same file"
        assert raw.status(CLOSE, s_(hs)) == FX_OK
    finally:
        raw.close()
    tpath = (target or (spath,))[0]
    real = sftp.base / tpath.lstrip("/")
    assert real.read_bytes() == after
    assert (share / "src").read_bytes() == SRC
    if want == FX_PERMISSION_DENIED and name != "source-write-only":
        sftp.wait_log("sftp refused user=alice op=copy-data path=%s" % tpath)
    if want == FX_FAILURE:
        sftp.wait_log("sftp refused user=alice op=copy-data path=%s (copy onto itself)" % tpath)


def test_copy_data_bad_handles(qm, sftp):
    (sftp.base / "share" / "f").write_bytes(b"f")
    raw = Raw(qm)
    try:
        h = raw.open(b"/share/f", PF_READ | PF_WRITE)
        d = raw.request(OPENDIR, s_("/share"))[1][4:]
        for src, dst in ((b"\0" * 8, h), (h, b"\0" * 8), (d, h), (h, d), (b"", h)):
            assert copy(raw, src, 0, 0, dst, 0) == (FX_FAILURE, "Invalid handle")
        assert raw.status(EXTENDED, s_("copy-data") + s_(h) + struct.pack(">Q", 0)) == 5  # truncated
    finally:
        raw.close()


# ---- modes ----

MODE_CASES = [
    # request, path, mode asked, kind of entry
    ("setstat", "/share/f", 0o6755, "file"),
    ("setstat", "/share/d", 0o1777, "dir"),
    ("lsetstat", "/share/f", 0o4711, "file"),
    ("fsetstat", "/share/f", 0o6755, "file"),
    ("fsetstat-dir", "/share/d", 0o3775, "dir"),
]


def set_mode(raw, how, path, mode):
    attrs = struct.pack(">II", 4, mode)
    if how == "setstat":
        return raw.status(SETSTAT, s_(path) + attrs)
    if how == "lsetstat":
        return raw.status(EXTENDED, s_("lsetstat@openssh.com") + s_(path) + attrs)
    if how == "fsetstat":
        h = raw.open(path.encode(), PF_READ)
    else:
        t, rest = raw.request(OPENDIR, s_(path))
        assert t == HANDLE
        h = rest[4:]
    code = raw.status(FSETSTAT, s_(h) + attrs)
    assert raw.status(CLOSE, s_(h)) == FX_OK
    return code


def test_modes_never_set_id_or_sticky_bits(qm, sftp):
    """As root, on root-owned entries, where the bits would take effect."""
    share = sftp.base / "share"
    (share / "f").write_bytes(b"#!/bin/sh\n")
    (share / "d").mkdir()
    raw = Raw(qm)
    try:
        for how, path, mode, _ in MODE_CASES:
            assert set_mode(raw, how, path, mode) == FX_OK, how
            got = stat.S_IMODE(os.stat(sftp.base / path.lstrip("/")).st_mode)
            assert got == mode & 0o777, (how, oct(got))
        # OPEN and MKDIR mask the same way.
        h = raw.open(b"/share/new", PF_WRITE | PF_CREAT, struct.pack(">II", 4, 0o6777))
        assert raw.status(CLOSE, s_(h)) == FX_OK
        assert raw.status(MKDIR, s_("/share/nd") + struct.pack(">II", 4, 0o3777)) == FX_OK
    finally:
        raw.close()
    umask = current_umask()
    assert stat.S_IMODE(os.stat(share / "new").st_mode) == 0o777 & ~umask
    assert stat.S_IMODE(os.stat(share / "nd").st_mode) == 0o777 & ~umask


def test_served_folder_refuses_fsetstat_like_setstat(qm, sftp):
    share = sftp.base / "share"
    (share / "sub").mkdir(mode=0o755)
    before = stat.S_IMODE(os.stat(share).st_mode)
    raw = Raw(qm)
    try:
        for mode in (0o7777, 0o000):
            assert raw.status(SETSTAT, s_("/share") + struct.pack(">II", 4, mode)) == FX_PERMISSION_DENIED
            assert set_mode(raw, "fsetstat-dir", "/share", mode) == FX_PERMISSION_DENIED
        t, rest = raw.request(OPENDIR, s_("/share"))
        h = rest[4:]
        assert raw.status(FSETSTAT, s_(h) + struct.pack(">III", 8, 1, 2)) == FX_PERMISSION_DENIED  # times too
        # A folder below the served one is the client's to change.
        assert set_mode(raw, "fsetstat-dir", "/share/sub", 0o700) == FX_OK
    finally:
        raw.close()
    assert stat.S_IMODE(os.stat(share).st_mode) == before
    assert stat.S_IMODE(os.stat(share / "sub").st_mode) == 0o700
    sftp.wait_log("sftp refused user=alice op=setstat path=/share (served directory level)")
    sftp.wait_log("sftp refused user=alice op=fsetstat path=/share (served directory level)")


# ---- a host process of its own: as an ordinary user, under a descriptor limit ----

def host_main(cfg):
    import ctypes as C
    core = C.CDLL(cfg["core"])
    lib = C.CDLL(cfg["sftp"])
    core.quelmo_last_error.restype = C.c_char_p
    core.quelmo_host_pubkey_line.restype = C.c_char_p
    lib.quelmo_sftp_last_error.restype = C.c_char_p
    lib.quelmo_sftp_log_line.restype = C.c_char_p
    lib.quelmo_sftp_add_dir.argtypes = [C.c_char_p, C.c_char_p, C.c_int32, C.c_char_p]
    core.quelmo_start.argtypes = [C.c_char_p, C.c_int32, C.c_char_p, C.c_char_p]
    for user, key in cfg["users"]:
        assert core.quelmo_add_user_key(user.encode(), key.encode()) == 0, core.quelmo_last_error()
    for name, path, flags, user in cfg["dirs"]:
        assert lib.quelmo_sftp_add_dir(name.encode(), path.encode(), flags, user and user.encode()) == 0, \
            lib.quelmo_sftp_last_error()
    assert lib.quelmo_sftp_register(b"sftp") == 0
    assert core.quelmo_start(b"127.0.0.1", 0, cfg["hostkey"].encode(), None) == 0, core.quelmo_last_error()
    print("ready %d %s" % (core.quelmo_port(), core.quelmo_host_pubkey_line().decode()), flush=True)
    seen = 0
    for line in sys.stdin:  # each line asks for the log lines not yet printed
        n = lib.quelmo_sftp_log_count()
        lines = [lib.quelmo_sftp_log_line(i).decode(errors="replace") for i in range(n)]
        print(json.dumps(lines[seen:] if seen <= n else lines), flush=True)
        seen = n
    core.quelmo_stop()


class Host:
    """This file as a host process, as user (None: as this process) under a descriptor limit."""

    def __init__(self, sftp, dirs, users, as_user=None, nofile=None):
        from conftest import lib_path
        self.work = tempfile.mkdtemp(prefix="quelmo-sftp-host-")
        os.chmod(self.work, 0o755)
        self.ids = None
        if as_user:
            import pwd
            pw = pwd.getpwnam(as_user)
            self.ids = (pw.pw_uid, pw.pw_gid)
        core = lib_path()
        cfg = {"core": core, "sftp": os.environ.get("QUELMO_SFTP_LIB") or os.path.join(
            os.path.dirname(core), "libquelmo_sftp.so"), "hostkey": os.path.join(self.work, "hostkey"),
            "users": users, "dirs": [(n, self.path(n), f, u) for n, f, u in dirs]}
        for n, _, _ in dirs:
            os.mkdir(self.path(n))
            self.own(self.path(n))
        self.own(self.work)
        cmd = [sys.executable, os.path.abspath(__file__), json.dumps(cfg)]
        if nofile:
            cmd = ["prlimit", "--nofile=%d" % nofile, "--"] + cmd
        if self.ids:
            cmd = ["setpriv", "--reuid=%d" % self.ids[0], "--regid=%d" % self.ids[1], "--clear-groups",
                   "--"] + cmd
        env = dict(os.environ, PYTHONPATH=os.path.dirname(__file__))
        from conftest import sanitizer_runtimes
        preload = sanitizer_runtimes()
        if preload:
            env["LD_PRELOAD"] = preload
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     cwd=self.work, env=env)
        line = self.proc.stdout.readline().split()
        assert line and line[0] == "ready", line
        self.port = int(line[1])
        self.log_lines = []

    def path(self, name):
        return os.path.join(self.work, name)

    def own(self, path):
        if self.ids:
            os.chown(path, *self.ids)

    def log(self):
        self.proc.stdin.write("log\n")
        self.proc.stdin.flush()
        self.log_lines += json.loads(self.proc.stdout.readline())
        return self.log_lines

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)
        import shutil
        shutil.rmtree(self.work, ignore_errors=True)


def host_user():
    """Who the host runs as: an ordinary user (nobody when the tests run as root)."""
    return "nobody" if os.geteuid() == 0 else None


def connect(port, user, key, channels):
    import paramiko
    t = paramiko.Transport(socket.create_connection(("127.0.0.1", port), timeout=10))
    t.connect(username=user, pkey=client_key(key))
    raws = []
    for _ in range(channels):
        r = Raw.__new__(Raw)
        r.t, r.next_id = t, 1
        r.ch = t.open_session()
        r.ch.settimeout(20)
        r.ch.invoke_subsystem("sftp")
        r.send(bytes([1]) + struct.pack(">I", 3))
        assert r.recv()[0] == 2
        raws.append(r)
    return t, raws


def open_many(raw, path, n):
    """n OPENs in one burst; (handles, texts of the refusals)."""
    req = s_(path) + struct.pack(">I", PF_READ) + NO_ATTRS
    raw.ch.sendall(b"".join(struct.pack(">IBI", 5 + len(req), OPEN, 9000 + i) + req for i in range(n)))
    handles, refusals = [], []
    for i in range(n):
        typ, body = raw.recv()
        assert struct.unpack(">I", body[:4])[0] == 9000 + i
        if typ == HANDLE:
            handles.append(body[8:16])
        else:
            assert typ == STATUS and struct.unpack(">I", body[4:8])[0] == FX_FAILURE
            refusals.append(status_text(body[4:]))
    return handles, refusals


def test_handle_budget_per_user(qm, sftp, client_keys):
    """Two connections of one user, 8 channels of 64 opens each, against a host
    limited to 1024 descriptors: the user gets 128 handles, the host keeps
    its descriptors, another user still opens files."""
    kpath, key = client_keys["ed25519"]
    host = Host(sftp, [("share", 1, None)], [("alice", key), ("bob", key)], as_user=host_user(),
                nofile=1024)
    conns = []
    try:
        with open(host.path("share/f"), "w") as f:
            f.write("f")
        base = host.fds()
        per_conn, texts = [], set()
        for _ in range(2):
            t, raws = connect(host.port, "alice", kpath, 8)
            conns.append((t, raws))
            got = []
            for r in raws:
                handles, refusals = open_many(r, "/share/f", 64)
                got.append(handles)
                texts |= set(refusals)
            per_conn.append(got)
        assert [len(h) for h in per_conn[0]] == [64, 64, 0, 0, 0, 0, 0, 0]
        assert [len(h) for h in per_conn[1]] == [0] * 8
        assert texts == {"Too many open handles"}
        assert host.fds() <= base + 128 + 2 * 8  # the handles, plus sockets and pipes
        # limits@openssh.com promises no more than a channel may hold.
        t, rest = conns[1][1][0].request(EXTENDED, s_("limits@openssh.com"))
        assert struct.unpack(">QQQQ", rest)[3] == 64
        # Another user is served in full, files and folders.
        tb, (bob,) = connect(host.port, "bob", kpath, 1)
        conns.append((tb, [bob]))
        handles, refusals = open_many(bob, "/share/f", 63)
        assert len(handles) == 63 and not refusals
        assert bob.request(OPENDIR, s_("/share"))[0] == HANDLE
        # Refused 14 times over, logged once.
        budget = [l for l in host.log() if "handle budget" in l]
        assert budget == ["sftp refused user=alice op=open path=/share/f (handle budget of 128 per user reached)"]
        # One handle closed on the first connection is one more for the second.
        first = conns[0][1][0]
        assert first.status(CLOSE, s_(per_conn[0][0][0])) == FX_OK
        handles, refusals = open_many(conns[1][1][0], "/share/f", 2)
        assert len(handles) == 1 and refusals == ["Too many open handles"]
        # The first connection gone, its 127 handles come back.
        conns[0][0].close()
        deadline = time.time() + 20
        total = 0
        for _ in range(2000):
            handles, _ = open_many(conns[1][1][1], "/share/f", 1)
            total += len(handles)
            if total == 64 or time.time() > deadline:
                break
        assert total == 64
        handles, refusals = open_many(conns[1][1][2], "/share/f", 64)
        assert len(handles) == 63 and len(refusals) == 1
    finally:
        for t, _ in conns:
            t.close()
        host.close()


def test_modes_as_an_ordinary_user(qm, sftp, client_keys):
    """The host as an ordinary user, on that user's own files: there the
    kernel keeps set-id bits a chmod asks for, so only the server's mask holds."""
    kpath, key = client_keys["ed25519"]
    host = Host(sftp, [("share", 1, None)], [("alice", key)], as_user=host_user())
    conn = None
    try:
        with open(host.path("share/f"), "w") as f:
            f.write("#!/bin/sh\n")
        os.mkdir(host.path("share/d"))
        for p in ("share/f", "share/d"):
            host.own(host.path(p))
        conn, (raw,) = connect(host.port, "alice", kpath, 1)
        for how, path, mode, _ in MODE_CASES:
            assert set_mode(raw, how, path, mode) == FX_OK, how
            got = stat.S_IMODE(os.stat(host.path(path.lstrip("/"))).st_mode)
            assert got == mode & 0o777, (how, oct(got))
    finally:
        if conn:
            conn.close()
        host.close()


if __name__ == "__main__":
    host_main(json.loads(sys.argv[1]))
