"""The SFTP companion (libquelmo_sftp.so) with real clients: OpenSSH sftp and
scp, paramiko and asyncssh; and, over a raw SFTP packet stream, what real
clients never send.  The companion is loaded beside libquelmo.so (or from
QUELMO_SFTP_LIB) and binds to that same instance of the core."""
import asyncio
import ctypes as C
import hashlib
import os
import socket
import stat
import struct
import subprocess
import threading
import time

import pytest

from conftest import lib_path, load_lib

paramiko = pytest.importorskip("paramiko")



def client_key(path):
    return paramiko.Ed25519Key.from_private_key_file(path)

# ---- the companion library ----

_SIGS = {
    "quelmo_sftp_last_error": ([], C.c_char_p),
    "quelmo_sftp_version": ([], C.c_char_p),
    "quelmo_sftp_log_count": ([], C.c_int32),
    "quelmo_sftp_log_line": ([C.c_int32], C.c_char_p),
    "quelmo_sftp_add_dir": ([C.c_char_p, C.c_char_p, C.c_int32, C.c_char_p], C.c_int32),
    "quelmo_sftp_remove_dir": ([C.c_char_p], C.c_int32),
    "quelmo_sftp_dir_count": ([], C.c_int32),
    "quelmo_sftp_register": ([C.c_char_p], C.c_int32),
    "quelmo_sftp_unregister": ([C.c_char_p], C.c_int32),
}
_SLIB = None
KEYS = {}


def load_sftp():
    global _SLIB
    if _SLIB is None:
        load_lib()  # the core first: the companion must bind to this very instance
        path = os.environ.get("QUELMO_SFTP_LIB") or os.path.join(
            os.path.dirname(lib_path()), "libquelmo_sftp.so")
        if not os.path.exists(path):
            pytest.skip("libquelmo_sftp.so not built at %s (set QUELMO_SFTP_LIB)" % path)
        lib = C.CDLL(path)
        for name, (args, res) in _SIGS.items():
            f = getattr(lib, name)
            f.argtypes = args
            f.restype = res
        _SLIB = lib
    return _SLIB


def _b(s):
    return None if s is None else (s if isinstance(s, bytes) else str(s).encode())


class Sftp:
    """The companion's configuration and log, plus the folders of one test."""

    def __init__(self, qm, lib, base):
        self.qm = qm
        self.lib = lib
        self.base = base
        self.dirs = []
        self._acc = []
        self._base = len(self.log())

    def add_dir(self, name, path, flags=1, user=None):
        rc = self.lib.quelmo_sftp_add_dir(_b(name), _b(path), flags, _b(user))
        if rc == 0:
            self.dirs.append(name)
        return rc

    def remove_dir(self, name):
        rc = self.lib.quelmo_sftp_remove_dir(_b(name))
        if rc == 0 and name in self.dirs:
            self.dirs.remove(name)
        return rc

    def last_error(self):
        return self.lib.quelmo_sftp_last_error().decode()

    def log(self):
        n = self.lib.quelmo_sftp_log_count()
        ring = [self.lib.quelmo_sftp_log_line(i).decode(errors="replace") for i in range(n)]
        acc = self._acc
        best = 0
        for k in range(min(len(acc), len(ring)), 0, -1):
            if acc[len(acc) - k:] == ring[:k]:
                best = k
                break
        self._acc = acc + ring[best:]
        return self._acc[getattr(self, "_base", 0):]

    def wait_log(self, needle, timeout=10):
        deadline = time.time() + timeout
        while True:
            lines = self.log()
            hit = [l for l in lines if needle in l]
            if hit:
                return hit[0]
            if time.time() > deadline:
                raise AssertionError("no sftp log line with %r; log:\n%s" % (needle, "\n".join(lines[-40:])))
            time.sleep(0.02)


@pytest.fixture
def sftp(qm, client_keys, tmp_path):
    lib = load_sftp()
    s = Sftp(qm, lib, tmp_path)
    assert lib.quelmo_sftp_register(b"sftp") == 0, s.last_error()
    for d in ("share", "ro", "outside", "bobdir"):
        (tmp_path / d).mkdir()
    (tmp_path / "ro" / "readme.txt").write_bytes(b"read only\n")
    (tmp_path / "outside" / "secret").write_bytes(b"SECRET-OUTSIDE\n")
    assert s.add_dir("share", tmp_path / "share", 1) == 0
    assert s.add_dir("ro", tmp_path / "ro", 0, "*") == 0
    assert s.add_dir("bobdir", tmp_path / "bobdir", 1, "bob") == 0
    s.key = KEYS["path"] = client_keys["ed25519"][0]
    for user in ("alice", "bob"):
        assert qm.add_user_key(user, client_keys["ed25519"][1]) == 0
    qm.start()
    try:
        yield s
    finally:
        qm.stop()  # a registration is removed only while stopped
        lib.quelmo_sftp_unregister(b"sftp")
        for name in list(s.dirs):
            s.remove_dir(name)


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def random_file(path, size, seed):
    data = hashlib.sha256(seed.encode()).digest() * (size // 32 + 1)
    data = bytes(b ^ (i * 131 & 0xFF) for i, b in enumerate(data[:size])) if size < 65536 else \
        os.urandom(size)
    path.write_bytes(data)
    return hashlib.sha256(data).hexdigest()


def openssh_opts(qm, s):
    return ["-F", "/dev/null", "-i", s.key, "-o", "IdentitiesOnly=yes",
            "-o", "UserKnownHostsFile=" + qm.known_hosts(), "-o", "StrictHostKeyChecking=yes",
            "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=10"]


def run_sftp_batch(qm, s, lines, user="alice"):
    batch = s.base / "batch.txt"
    batch.write_text("\n".join(lines) + "\n")
    return subprocess.run(["sftp"] + openssh_opts(qm, s) + ["-P", str(qm.port), "-b", str(batch),
                                                            "%s@127.0.0.1" % user],
                          capture_output=True, timeout=120, cwd=s.base)


def scp(qm, s, *args):
    return subprocess.run(["scp"] + openssh_opts(qm, s) + ["-P", str(qm.port)] + list(args),
                          capture_output=True, timeout=120, cwd=s.base)


# ---- OpenSSH sftp and scp ----

def test_openssh_sftp_batch(qm, sftp):
    local = sftp.base / "local"
    local.mkdir()
    digest = random_file(local / "big.bin", 5 * 1024 * 1024 + 123, "big")
    (local / "small.txt").write_bytes(b"hello sftp\n")
    os.chmod(local / "small.txt", 0o640)
    r = run_sftp_batch(qm, sftp, [
        "pwd", "ls /",
        "cd /share", "mkdir docs", "put local/big.bin docs/big.bin", "put -p local/small.txt small.txt",
        "ls -l", "ls -l docs",
        "rename small.txt renamed.txt", "chmod 600 renamed.txt",
        "get docs/big.bin local/back.bin", "get renamed.txt local/renamed.txt",
        "df", "rm docs/big.bin", "rmdir docs",
        "ls /share"])
    out = r.stdout.decode(errors="replace")
    assert r.returncode == 0, out + r.stderr.decode(errors="replace")
    assert "Remote working directory: /\n" in out
    listing_root = out.split("sftp> ls /\n", 1)[1].split("sftp>", 1)[0].split()
    assert sorted(listing_root) == ["/ro", "/share"]  # bob's folder is not alice's to see
    assert "small.txt" in out and "big.bin" in out
    share = sftp.base / "share"
    assert sorted(os.listdir(share)) == ["renamed.txt"]
    assert stat.S_IMODE(os.stat(share / "renamed.txt").st_mode) == 0o600
    assert sha(local / "back.bin") == digest
    assert os.path.getsize(local / "back.bin") == 5 * 1024 * 1024 + 123
    assert (local / "renamed.txt").read_bytes() == b"hello sftp\n"
    sftp.wait_log("sftp open user=alice path=/share/docs/big.bin flags=0x1a")
    sftp.wait_log("sftp close user=alice path=/share/docs/big.bin read=0 written=%d" % (5 * 1024 * 1024 + 123))


def test_openssh_sftp_refusals(qm, sftp):
    r = run_sftp_batch(qm, sftp, ["put /etc/hostname /ro/x"])
    assert r.returncode != 0
    assert b"Permission denied" in r.stderr
    r = run_sftp_batch(qm, sftp, ["ln -s /etc/passwd /share/pw"])
    assert r.returncode != 0
    assert not os.path.lexists(sftp.base / "share" / "pw")
    sftp.wait_log("sftp refused user=alice op=open path=/ro/x (read-only directory)")
    sftp.wait_log("sftp refused user=alice op=symlink path=- (links are not made)")


def test_scp_both_ways_and_recursive(qm, sftp):
    src = sftp.base / "tree"
    (src / "a" / "b").mkdir(parents=True)
    (src / "empty").mkdir()
    files = {"top.bin": 300000, "a/one.txt": 17, "a/b/deep.bin": 1048577, "a/b/zero": 0}
    digests = {}
    for i, (rel, size) in enumerate(sorted(files.items())):
        digests[rel] = random_file(src / rel, size, rel)
        os.chmod(src / rel, (0o600, 0o644, 0o640, 0o755)[i])
    r = scp(qm, sftp, str(src / "top.bin"), "alice@127.0.0.1:/share/")
    assert r.returncode == 0, r.stderr
    assert sha(sftp.base / "share" / "top.bin") == digests["top.bin"]
    r = scp(qm, sftp, "alice@127.0.0.1:/share/top.bin", str(sftp.base / "down.bin"))
    assert r.returncode == 0, r.stderr
    assert sha(sftp.base / "down.bin") == digests["top.bin"]
    r = scp(qm, sftp, "-r", "-p", str(src), "alice@127.0.0.1:/share/")
    assert r.returncode == 0, r.stderr
    r = scp(qm, sftp, "-r", "-p", "alice@127.0.0.1:/share/tree", str(sftp.base / "back"))
    assert r.returncode == 0, r.stderr
    for where in (sftp.base / "share" / "tree", sftp.base / "back"):
        assert os.path.isdir(where / "empty")
        for rel in files:
            assert sha(where / rel) == digests[rel], (where, rel)
            assert os.path.getsize(where / rel) == files[rel]
            assert stat.S_IMODE(os.stat(where / rel).st_mode) == stat.S_IMODE(os.stat(src / rel).st_mode)
    # scp's default here is SFTP: without the subsystem it has nothing to talk to.
    r = scp(qm, sftp, "-O", str(src / "top.bin"), "alice@127.0.0.1:/share/legacy.bin")
    assert r.returncode != 0


# ---- paramiko ----

def paramiko_client(qm, user="alice"):
    t = paramiko.Transport(socket.create_connection(("127.0.0.1", qm.port), timeout=10))
    t.connect(username=user, pkey=client_key(KEYS["path"]))
    return t, paramiko.SFTPClient.from_transport(t)


def test_paramiko_client(qm, sftp):
    local = sftp.base / "p.bin"
    digest = random_file(local, 3 * 1024 * 1024 + 7, "paramiko")
    t, c = paramiko_client(qm)
    try:
        assert c.normalize(".") == "/"
        assert sorted(c.listdir("/")) == ["ro", "share"]
        c.put(str(local), "/share/p.bin")
        assert c.stat("/share/p.bin").st_size == os.path.getsize(local)
        import io
        with open(local, "rb") as f:
            c.putfo(f, "/share/p2.bin")
        buf = io.BytesIO()
        c.getfo("/share/p2.bin", buf, prefetch=True)
        assert hashlib.sha256(buf.getvalue()).hexdigest() == digest
        with c.open("/share/p.bin", "rb") as f:
            f.prefetch()
            got = f.read()
        assert hashlib.sha256(got).hexdigest() == digest
        c.chmod("/share/p.bin", 0o604)
        c.utime("/share/p.bin", (1000000000, 1200000000))
        st = c.stat("/share/p.bin")
        assert stat.S_IMODE(st.st_mode) == 0o604 and st.st_mtime == 1200000000
        c.truncate("/share/p.bin", 10)
        assert c.stat("/share/p.bin").st_size == 10
        with c.open("/share/p.bin", "ab") as f:
            f.write(b"tail")
        assert (sftp.base / "share" / "p.bin").read_bytes() == local.read_bytes()[:10] + b"tail"
        c.mkdir("/share/d", 0o750)
        assert stat.S_IMODE(os.stat(sftp.base / "share" / "d").st_mode) == 0o750
        c.rename("/share/p2.bin", "/share/d/p3.bin")
        with pytest.raises(IOError):
            c.rename("/share/p.bin", "/share/d/p3.bin")  # version 3 RENAME never replaces
        c.posix_rename("/share/p.bin", "/share/d/p3.bin")
        names = {a.filename: a for a in c.listdir_attr("/share/d")}
        assert list(names) == ["p3.bin"] and names["p3.bin"].st_size == 14
        c.remove("/share/d/p3.bin")
        c.rmdir("/share/d")
        assert os.listdir(sftp.base / "share") == []
        with pytest.raises(IOError):
            c.open("/ro/new", "wb")
        assert c.open("/ro/readme.txt").read() == b"read only\n"
    finally:
        c.close()
        t.close()


# ---- asyncssh ----

def test_asyncssh_client(qm, sftp):
    asyncssh = pytest.importorskip("asyncssh")
    local = sftp.base / "a.bin"
    digest = random_file(local, 4 * 1024 * 1024 + 1, "asyncssh")
    for i in range(5):
        (sftp.base / "share" / ("g%d.txt" % i)).write_bytes(b"glob %d\n" % i)
    (sftp.base / "share" / "other.dat").write_bytes(b"x")

    async def go():
        async with asyncssh.connect("127.0.0.1", qm.port, username="alice",
                                    known_hosts=qm.known_hosts(), client_keys=[sftp.key]) as conn:
            async with conn.start_sftp_client() as c:
                assert await c.realpath(".") == "/"
                await c.put(str(local), "/share/a.bin", block_size=16384, max_requests=128)
                await c.get("/share/a.bin", str(sftp.base / "a.back"), block_size=65536, max_requests=64)
                globbed = sorted(await c.glob("/share/g*.txt"))
                # Many requests in flight on one channel at once.
                sizes = await asyncio.gather(*[c.getsize("/share/g%d.txt" % (i % 5)) for i in range(200)])
                await c.mget("/share/g*.txt", str(sftp.base / "mget"))
                exists = await c.exists("/share/nothing")
                return globbed, sizes, exists

    (sftp.base / "mget").mkdir()
    globbed, sizes, exists = asyncio.run(asyncio.wait_for(go(), 120))
    assert sha(sftp.base / "a.back") == digest
    assert sha(sftp.base / "share" / "a.bin") == digest
    assert globbed == ["/share/g%d.txt" % i for i in range(5)]
    assert sizes == [7] * 200
    assert not exists
    assert sorted(os.listdir(sftp.base / "mget")) == ["g%d.txt" % i for i in range(5)]


# ---- a raw SFTP packet stream, for what real clients never send ----

FX_OK, FX_EOF, FX_NO_SUCH_FILE, FX_PERMISSION_DENIED, FX_FAILURE, FX_BAD_MESSAGE, FX_OP_UNSUPPORTED = \
    0, 1, 2, 3, 4, 5, 8
OPEN, CLOSE, READ, WRITE, LSTAT, FSTAT, SETSTAT, FSETSTAT, OPENDIR, READDIR, REMOVE, MKDIR, RMDIR, \
    REALPATH, STAT, RENAME, READLINK, SYMLINK = range(3, 21)
STATUS, HANDLE, DATA, NAME, ATTRS = range(101, 106)
EXTENDED, EXTENDED_REPLY = 200, 201
PF_READ, PF_WRITE, PF_CREAT, PF_TRUNC = 1, 2, 8, 0x10
NO_ATTRS = b"\0\0\0\0"


def s_(b):
    b = b if isinstance(b, bytes) else b.encode()
    return struct.pack(">I", len(b)) + b


class Raw:
    def __init__(self, qm, user="alice", init=True):
        self.t = paramiko.Transport(socket.create_connection(("127.0.0.1", qm.port), timeout=10))
        self.t.connect(username=user, pkey=client_key(KEYS["path"]))
        self.ch = self.t.open_session()
        self.ch.settimeout(20)
        self.ch.invoke_subsystem("sftp")
        self.next_id = 1
        if init:
            self.send(bytes([1]) + struct.pack(">I", 3))
            typ, body = self.recv()
            assert typ == 2 and body[:4] == struct.pack(">I", 3)
            self.version_body = body

    def close(self):
        self.t.close()

    def send(self, body):
        self.ch.sendall(struct.pack(">I", len(body)) + body)

    def _exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.ch.recv(n - len(out))
            if not chunk:
                return None
            out += chunk
        return out

    def recv(self):
        """(type, body after the type) of the next answer, or None at end of stream."""
        head = self._exact(4)
        if head is None:
            return None
        body = self._exact(struct.unpack(">I", head)[0])
        return body[0], body[1:]

    def request(self, typ, payload):
        rid = self.next_id
        self.next_id += 1
        self.send(bytes([typ]) + struct.pack(">I", rid) + payload)
        ans = self.recv()
        assert ans is not None, "channel ended"
        assert struct.unpack(">I", ans[1][:4])[0] == rid
        return ans[0], ans[1][4:]

    def status(self, typ, payload):
        t, rest = self.request(typ, payload)
        assert t == STATUS, t
        return struct.unpack(">I", rest[:4])[0]

    def open(self, path, pflags=PF_READ, attrs=NO_ATTRS):
        """The handle, or the status code."""
        t, rest = self.request(OPEN, s_(path) + struct.pack(">I", pflags) + attrs)
        if t == HANDLE:
            return rest[4:4 + struct.unpack(">I", rest[:4])[0]]
        assert t == STATUS
        return struct.unpack(">I", rest[:4])[0]

    def read(self, handle, off, n):
        t, rest = self.request(READ, s_(handle) + struct.pack(">QI", off, n))
        if t == DATA:
            return rest[4:4 + struct.unpack(">I", rest[:4])[0]]
        return struct.unpack(">I", rest[:4])[0]

    def names(self, path):
        h = self.request(OPENDIR, s_(path))
        assert h[0] == HANDLE, h
        handle = h[1][4:]
        out = []
        for _ in range(1000):
            t, rest = self.request(READDIR, s_(handle))
            if t == STATUS:
                break
            n = struct.unpack(">I", rest[:4])[0]
            pos = 4
            for _ in range(n):
                ln = struct.unpack(">I", rest[pos:pos + 4])[0]
                out.append(rest[pos + 4:pos + 4 + ln])
                pos += 4 + ln
                pos += 4 + struct.unpack(">I", rest[pos:pos + 4])[0]
                flags = struct.unpack(">I", rest[pos:pos + 4])[0]
                pos += 4 + (8 if flags & 1 else 0) + (8 if flags & 2 else 0) + (4 if flags & 4 else 0) \
                    + (8 if flags & 8 else 0)
        self.status(CLOSE, s_(handle))
        return out

    def ended(self):
        """True once the server has ended the channel (reads to the end)."""
        for _ in range(100000):
            if self.recv() is None:
                return True
        return False


@pytest.fixture
def tree(sftp):
    """share/ with a file, a sub-folder, a link to a file outside and a link to the outside folder."""
    share = sftp.base / "share"
    (share / "sub").mkdir()
    (share / "file.txt").write_bytes(b"inside\n")
    (share / "sub" / "deep.txt").write_bytes(b"deep\n")
    os.symlink(sftp.base / "outside" / "secret", share / "flink")
    os.symlink(sftp.base / "outside", share / "dlink")
    os.symlink(sftp.base / "outside", share / "sub" / "up")
    return sftp


OUT = "__OUTSIDE__"  # replaced by the real folder of the outside files

HOSTILE_OPENS = [
    # ".." at every depth: at the virtual root it stays there, so a path
    # climbing out only ever names served folders (there is no /outside)
    ("..", FX_FAILURE),
    ("/..", FX_FAILURE),
    ("/../outside/secret", FX_NO_SUCH_FILE),
    ("/share/../../outside/secret", FX_NO_SUCH_FILE),
    ("/share/sub/../../../outside/secret", FX_NO_SUCH_FILE),
    ("share/sub/../../../../secret", FX_NO_SUCH_FILE),
    ("/../../share/file.txt", b"inside\n"),
    ("../share/sub/../../../ro/readme.txt", b"read only\n"),
    ("/share/sub/../file.txt", b"inside\n"),
    ("/share/./sub//deep.txt", b"deep\n"),
    ("share/sub/deep.txt", b"deep\n"),
    # real absolute paths mean nothing in the virtual tree
    (OUT + "/secret", FX_NO_SUCH_FILE),
    ("/etc/passwd", FX_NO_SUCH_FILE),
    # links inside the folder are not followed, at the end or in the middle
    ("/share/flink", FX_PERMISSION_DENIED),
    ("/share/dlink/secret", FX_PERMISSION_DENIED),
    ("/share/sub/up/secret", FX_PERMISSION_DENIED),
    ("/share/sub/up/../up/secret", FX_PERMISSION_DENIED),
    # folders are not files; bob's folder does not exist for alice
    ("/share/sub", FX_FAILURE),
    ("/share", FX_FAILURE),
    ("/", FX_FAILURE),
    ("/bobdir/x", FX_NO_SUCH_FILE),
    ("/nosuch/x", FX_NO_SUCH_FILE),
    # a NUL inside a name is malformed
    ("/share/file.txt\0/etc/passwd", FX_BAD_MESSAGE),
]


@pytest.mark.parametrize("path,expect", HOSTILE_OPENS, ids=[repr(p) for p, _ in HOSTILE_OPENS])
def test_hostile_open_paths(qm, tree, path, expect):
    raw = Raw(qm)
    try:
        path = path.replace(OUT, str(tree.base / "outside"))
        got = raw.open(path.encode())
        if isinstance(expect, bytes):
            assert isinstance(got, bytes), got
            assert raw.read(got, 0, 1000) == expect
        else:
            assert got == expect
        # Writing through the same paths is refused the same way.
        if not isinstance(expect, bytes) and expect != FX_FAILURE:
            assert raw.open(path.encode(), PF_WRITE | PF_CREAT) in (expect, FX_PERMISSION_DENIED)
    finally:
        raw.close()
    assert (tree.base / "outside" / "secret").read_bytes() == b"SECRET-OUTSIDE\n"
    assert sorted(os.listdir(tree.base / "outside")) == ["secret"]


def test_links_are_listed_not_followed(qm, tree):
    raw = Raw(qm)
    try:
        t, rest = raw.request(STAT, s_("/share/flink"))
        assert t == ATTRS
        mode = struct.unpack(">I", rest[4 + 8 + 8:4 + 8 + 8 + 4])[0]
        assert stat.S_ISLNK(mode)  # STAT answers for the link itself
        t, rest = raw.request(READLINK, s_("/share/flink"))
        assert t == NAME and rest[8:8 + struct.unpack(">I", rest[4:8])[0]] == str(
            tree.base / "outside" / "secret").encode()
        assert raw.status(OPENDIR, s_("/share/dlink")) == FX_PERMISSION_DENIED
        assert raw.status(SETSTAT, s_("/share/flink") + struct.pack(">II", 4, 0o777)) != FX_OK
        assert stat.S_IMODE(os.stat(tree.base / "outside" / "secret").st_mode) != 0o777
        assert raw.status(SYMLINK, s_("/share/new") + s_("/etc")) == FX_OP_UNSUPPORTED
        assert raw.status(EXTENDED, s_("hardlink@openssh.com") + s_("/share/file.txt") + s_("/share/h")) \
            == FX_OP_UNSUPPORTED
        assert sorted(raw.names("/share")) == [b"dlink", b"file.txt", b"flink", b"sub"]
        assert raw.status(REMOVE, s_("/share/flink")) == FX_OK  # the link goes, its target stays
    finally:
        raw.close()
    assert (tree.base / "outside" / "secret").exists()
    assert not os.path.lexists(tree.base / "share" / "new")
    tree.wait_log("sftp refused user=alice op=opendir path=/share/dlink (symbolic link not followed)")


def test_realpath_answers_virtual_paths(qm, tree):
    raw = Raw(qm)
    try:
        for path, want in [(".", "/"), ("", "/"), ("/share/sub/..", "/share"), ("share//sub/./", "/share/sub"),
                           ("/share/no/such/..", "/share/no/such/..".rsplit("/", 2)[0])]:
            t, rest = raw.request(REALPATH, s_(path))
            assert t == NAME
            assert rest[8:8 + struct.unpack(">I", rest[4:8])[0]].decode() == want
        # ".." of "/" is "/", as POSIX and a chroot have it: "cd .." at the top stays there.
        for path in ("/..", "/../..", "..", "/share/../..", "../../share/sub/../.."):
            t, rest = raw.request(REALPATH, s_(path))
            assert t == NAME and rest[8:8 + struct.unpack(">I", rest[4:8])[0]] == b"/", path
    finally:
        raw.close()


WRITE_OPS = [
    ("open-create", OPEN, s_("/ro/new") + struct.pack(">I", PF_WRITE | PF_CREAT) + NO_ATTRS),
    ("open-trunc", OPEN, s_("/ro/readme.txt") + struct.pack(">I", PF_WRITE | PF_TRUNC) + NO_ATTRS),
    ("remove", REMOVE, s_("/ro/readme.txt")),
    ("mkdir", MKDIR, s_("/ro/d") + NO_ATTRS),
    ("rmdir", RMDIR, s_("/ro")),
    ("rename-from", RENAME, s_("/ro/readme.txt") + s_("/share/stolen")),
    ("rename-to", RENAME, s_("/share/x") + s_("/ro/x")),
    ("setstat", SETSTAT, s_("/ro/readme.txt") + struct.pack(">II", 4, 0o777)),
    ("posix-rename", EXTENDED, s_("posix-rename@openssh.com") + s_("/ro/readme.txt") + s_("/ro/y")),
    ("mkdir-at-root", MKDIR, s_("/newtop") + NO_ATTRS),
    ("remove-served-dir", RMDIR, s_("/share")),
    ("create-at-root", OPEN, s_("/top.txt") + struct.pack(">I", PF_WRITE | PF_CREAT) + NO_ATTRS),
]


@pytest.mark.parametrize("name,typ,payload", WRITE_OPS, ids=[w[0] for w in WRITE_OPS])
def test_writes_refused_on_read_only_and_virtual_levels(qm, sftp, name, typ, payload):
    (sftp.base / "share" / "x").write_bytes(b"x")
    raw = Raw(qm)
    try:
        assert raw.status(typ, payload) == FX_PERMISSION_DENIED
    finally:
        raw.close()
    assert sorted(os.listdir(sftp.base / "ro")) == ["readme.txt"]
    assert (sftp.base / "ro" / "readme.txt").read_bytes() == b"read only\n"
    assert stat.S_IMODE(os.stat(sftp.base / "ro" / "readme.txt").st_mode) != 0o777
    assert os.path.isdir(sftp.base / "share")


def test_handles_of_read_only_files_refuse_writes(qm, sftp):
    raw = Raw(qm)
    try:
        h = raw.open(b"/ro/readme.txt")
        assert isinstance(h, bytes)
        assert raw.status(WRITE, s_(h) + struct.pack(">Q", 0) + s_(b"XX")) == FX_PERMISSION_DENIED
        assert raw.status(FSETSTAT, s_(h) + struct.pack(">II", 4, 0o777)) == FX_PERMISSION_DENIED
        (sftp.base / "share" / "r.txt").write_bytes(b"abc")
        h2 = raw.open(b"/share/r.txt")  # writable folder, but opened for reading
        assert raw.status(WRITE, s_(h2) + struct.pack(">Q", 0) + s_(b"XX")) == FX_PERMISSION_DENIED
        assert raw.status(SETSTAT, s_("/share/r.txt") + struct.pack(">IIII", 2, 0, 0, 0)) == FX_OP_UNSUPPORTED
        assert raw.read(b"\0" * 8, 0, 10) == FX_FAILURE  # not a handle of this session
        assert raw.status(CLOSE, s_(h)) == FX_OK
        assert raw.read(h, 0, 10) == FX_FAILURE  # closed
    finally:
        raw.close()
    assert (sftp.base / "ro" / "readme.txt").read_bytes() == b"read only\n"
    assert (sftp.base / "share" / "r.txt").read_bytes() == b"abc"


def test_user_sees_only_permitted_dirs(qm, sftp):
    (sftp.base / "bobdir" / "b.txt").write_bytes(b"bob's\n")
    alice, bob = Raw(qm, "alice"), Raw(qm, "bob")
    try:
        assert sorted(alice.names("/")) == [b"ro", b"share"]
        t, rest = alice.request(STAT, s_("/ro"))
        assert t == ATTRS and struct.unpack(">I", rest[20:24])[0] & 0o222 == 0  # shown read-only
        assert sorted(bob.names("/")) == [b"bobdir", b"ro", b"share"]
        assert alice.status(STAT, s_("/bobdir")) == FX_NO_SUCH_FILE
        assert alice.status(OPENDIR, s_("/bobdir")) == FX_NO_SUCH_FILE
        assert alice.open(b"/bobdir/b.txt") == FX_NO_SUCH_FILE
        assert bob.read(bob.open(b"/bobdir/b.txt"), 0, 100) == b"bob's\n"
    finally:
        alice.close()
        bob.close()


def test_names_with_control_bytes(qm, sftp):
    name = b"a\x01b\nc\x7fd \xe2\x82\xac"
    raw = Raw(qm)
    try:
        h = raw.open(b"/share/" + name, PF_WRITE | PF_CREAT)
        assert isinstance(h, bytes)
        assert raw.status(WRITE, s_(h) + struct.pack(">Q", 0) + s_(b"ctl")) == FX_OK
        assert raw.status(CLOSE, s_(h)) == FX_OK
        assert raw.names("/share") == [name]
    finally:
        raw.close()
    assert os.listdir(os.fsencode(sftp.base / "share")) == [name]
    # The log shows the name in its log form: control bytes as "?".
    sftp.wait_log("sftp open user=alice path=/share/a?b?c?d \u20ac flags=0xa")


def test_read_lengths_are_capped(qm, sftp):
    data = os.urandom(600000)
    (sftp.base / "share" / "big").write_bytes(data)
    raw = Raw(qm)
    try:
        limits = raw.request(EXTENDED, s_("limits@openssh.com"))
        assert limits[0] == EXTENDED_REPLY
        max_packet, max_read, max_write, max_handles = struct.unpack(">QQQQ", limits[1])
        assert (max_read, max_write, max_handles) == (32768, 262144, 64) and max_packet > max_write
        h = raw.open(b"/share/big")
        got = raw.read(h, 0, 0xFFFFFFFF)
        assert got == data[:32768]
        assert raw.read(h, 599990, 0xFFFFFFFF) == data[599990:]
        assert raw.read(h, 600000, 10) == FX_EOF
        assert raw.read(h, 2 ** 64 - 1, 10) == FX_EOF
        # The largest WRITE the limits allow passes in one request.
        hw = raw.open(b"/share/w", PF_WRITE | PF_CREAT)
        assert raw.status(WRITE, s_(hw) + struct.pack(">Q", 5) + s_(data[:262144])) == FX_OK
        assert raw.status(CLOSE, s_(hw)) == FX_OK
    finally:
        raw.close()
    assert (sftp.base / "share" / "w").read_bytes() == b"\0" * 5 + data[:262144]


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def test_ten_thousand_opens(qm, sftp):
    (sftp.base / "share" / "f").write_bytes(b"f")
    base = open_fds()
    raw = Raw(qm)
    try:
        req = s_("/share/f") + struct.pack(">I", PF_READ) + NO_ATTRS
        pipe = b"".join(struct.pack(">IBI", 5 + len(req), OPEN, 1000 + i) + req for i in range(10000))
        raw.ch.sendall(pipe)
        kinds = {}
        for i in range(10000):
            typ, body = raw.recv()
            assert struct.unpack(">I", body[:4])[0] == 1000 + i
            kinds[typ] = kinds.get(typ, 0) + 1
        assert kinds == {HANDLE: 64, STATUS: 10000 - 64}
        assert open_fds() <= base + 64 + 8
    finally:
        raw.close()
    qm.wait_sessions(0)
    sftp.wait_log("sftp end user=alice requests=10000")
    assert open_fds() <= base + 2
    sftp.wait_log("sftp refused user=alice op=open path=/share/f (too many open handles)")


def packet(body):
    return struct.pack(">I", len(body)) + body


STREAM_FAULTS = [
    ("before-init", False, packet(bytes([OPEN]) + struct.pack(">I", 1) + s_("/share/x")), "request 3 before INIT"),
    ("second-init", True, packet(bytes([1]) + struct.pack(">I", 3)), "second INIT"),
    ("no-request-id", True, packet(bytes([OPEN, 0])), "packet without request id"),
    ("over-long", True, struct.pack(">I", 0x7FFFFFFF) + b"\x03" * 64, "packet length 2147483647 outside"),
    ("just-over", True, struct.pack(">I", 262144 + 1025) + b"\x06", "packet length 263169 outside"),
    ("zero-length", True, struct.pack(">I", 0), "packet length 0 outside"),
]


@pytest.mark.parametrize("name,init,data,line", STREAM_FAULTS, ids=[f[0] for f in STREAM_FAULTS])
def test_stream_faults_end_the_channel(qm, sftp, name, init, data, line):
    raw = Raw(qm, init=init)
    try:
        raw.ch.sendall(data)
        assert raw.ended()
        assert raw.ch.recv_exit_status() == 1
    finally:
        raw.close()
    sftp.wait_log("sftp error user=alice: " + line)


TRUNCATED = [
    ("open-no-flags", OPEN, s_("/share/x")),
    ("open-short-attrs", OPEN, s_("/share/x") + struct.pack(">II", PF_READ, 4)),
    ("read-no-length", READ, s_(b"12345678") + struct.pack(">Q", 0)),
    ("write-short-data", WRITE, s_(b"12345678") + struct.pack(">QI", 0, 100) + b"abc"),
    ("string-past-end", STAT, struct.pack(">I", 0xFFFFFFFF) + b"/share"),
    ("rename-one-path", RENAME, s_("/share/x")),
    ("attrs-extended-count", MKDIR, s_("/share/d") + struct.pack(">II", 0x80000000, 0xFFFFFFFF)),
    ("extended-no-name", EXTENDED, b""),
]


@pytest.mark.parametrize("name,typ,payload", TRUNCATED, ids=[t[0] for t in TRUNCATED])
def test_truncated_requests_are_bad_messages(qm, sftp, name, typ, payload):
    raw = Raw(qm)
    try:
        assert raw.status(typ, payload) == FX_BAD_MESSAGE
        # The stream stays in step: the next request is answered normally.
        assert raw.request(REALPATH, s_("."))[0] == NAME
        assert raw.status(99, b"whatever") == FX_OP_UNSUPPORTED
        assert raw.status(EXTENDED, s_("nobody@example.com")) == FX_OP_UNSUPPORTED
    finally:
        raw.close()
    assert not (sftp.base / "share" / "d").exists()


def test_packets_split_at_every_byte(qm, sftp):
    (sftp.base / "share" / "s.txt").write_bytes(b"split")
    raw = Raw(qm)
    try:
        req = bytes([OPEN]) + struct.pack(">I", 7) + s_("/share/s.txt") + struct.pack(">I", PF_READ) + NO_ATTRS
        for b in packet(req):
            raw.ch.sendall(bytes([b]))
        typ, body = raw.recv()
        assert typ == HANDLE
        assert raw.read(body[8:16], 0, 100) == b"split"
        # And the stream ending half-way through a packet ends the channel normally.
        raw.ch.sendall(packet(bytes([STAT]) + struct.pack(">I", 9) + s_("/share"))[:7])
        raw.ch.shutdown_write()
        assert raw.ended()
        assert raw.ch.recv_exit_status() == 0
    finally:
        raw.close()


def test_dir_swapped_for_link_during_transfers(qm, sftp):
    share = sftp.base / "share"
    (share / "race").mkdir()
    (share / "race" / "f").write_bytes(b"INSIDE")
    (sftp.base / "outside" / "f").write_bytes(b"SECRET")
    os.symlink(sftp.base / "outside", share / "link")
    stop = threading.Event()

    def swapper():
        # Swaps race/ and the link to outside/ back and forth, atomically.
        for i in range(200000):
            if stop.is_set():
                return
            os.rename(share / "race", share / "tmp")
            os.rename(share / "link", share / "race")
            os.rename(share / "race", share / "link")
            os.rename(share / "tmp", share / "race")

    th = threading.Thread(target=swapper)
    raw = Raw(qm)
    seen = {}
    try:
        h = raw.open(b"/share/race/f")
        th.start()
        deadline = time.time() + 5
        for i in range(3000):
            if time.time() > deadline:
                break
            got = raw.open(b"/share/race/f")
            if isinstance(got, bytes):
                got = raw.read(got, 0, 100)
            seen[got] = seen.get(got, 0) + 1
            assert raw.read(h, 0, 100) == b"INSIDE"  # an open handle keeps its file
    finally:
        stop.set()
        th.join(30)
        raw.close()
    assert b"SECRET" not in seen
    assert set(seen) <= {b"INSIDE", FX_PERMISSION_DENIED, FX_NO_SUCH_FILE, FX_FAILURE}, seen
    assert len(seen) >= 1


def test_remove_dir_while_in_use(qm, sftp):
    (sftp.base / "share" / "f").write_bytes(b"still here")
    raw = Raw(qm)
    try:
        h = raw.open(b"/share/f")
        hw = raw.open(b"/share/w", PF_WRITE | PF_CREAT)
        assert sftp.remove_dir("share") == 0
        assert raw.read(h, 0, 100) == b"still here"
        assert raw.status(WRITE, s_(hw) + struct.pack(">Q", 0) + s_(b"ok")) == FX_OK
        assert raw.open(b"/share/f") == FX_NO_SUCH_FILE
        assert raw.names("/") == [b"ro"]
        assert sftp.add_dir("share", sftp.base / "share", 1) == 0
        assert raw.read(raw.open(b"/share/f"), 0, 100) == b"still here"
    finally:
        raw.close()
    assert (sftp.base / "share" / "w").read_bytes() == b"ok"


# ---- configuration ----

def test_configuration_codes(qm, sftp):
    lib = sftp.lib
    base = sftp.base
    bad = [("", base), (None, base), ("a/b", base), ("a\\b", base), (".", base), ("..", base),
           ("x" * 64, base), ("ok", ""), ("ok", "p" * 1024), ("t\x01", base), ("~", base)]
    for name, path in bad:
        assert sftp.add_dir(name, path) == -1, name
        assert sftp.last_error() == "add_dir: bad argument"
    assert sftp.add_dir("ok", base, 2) == -1
    assert sftp.add_dir("ok", base, 1, "u" * 64) == -1
    assert sftp.add_dir("ok", base / "nope") == -3
    assert sftp.last_error() == "add_dir: path does not exist"
    assert sftp.add_dir("ok", base / "ro" / "readme.txt") == -1
    assert sftp.last_error() == "add_dir: not a directory"
    assert sftp.add_dir("share", base) == -2
    assert sftp.last_error() == "add_dir: name exists"
    assert lib.quelmo_sftp_dir_count() == 3
    assert sftp.add_dir("x" * 63, base) == 0
    for i in range(28):
        assert sftp.add_dir("d%d" % i, base) == 0
    assert lib.quelmo_sftp_dir_count() == 32
    assert sftp.add_dir("one-more", base) == -5
    assert sftp.last_error() == "add_dir: table full"
    assert sftp.add_dir("share", base) == -2  # a taken name stays "exists" when full
    assert sftp.remove_dir("nope") == -6
    assert sftp.last_error() == "remove_dir: no such directory"
    assert lib.quelmo_sftp_remove_dir(None) == -1
    assert sftp.remove_dir("d0") == 0 and lib.quelmo_sftp_dir_count() == 31
    assert lib.quelmo_sftp_register(b"") == -1
    assert sftp.last_error() == "register: register_subsystem_ops: bad name"
    assert lib.quelmo_sftp_register(b"sftp") == 0  # again: same position, same callbacks
    assert lib.quelmo_sftp_unregister(b"sftp") == -2  # the server runs
    assert sftp.last_error() == "unregister: unregister_subsystem: stop the server first"
    assert lib.quelmo_sftp_version().decode() == qm.lib.quelmo_version().decode()
    assert lib.quelmo_sftp_log_line(-1) == b"" and lib.quelmo_sftp_log_line(100000) == b""


def test_extensions_on_handles_and_paths(qm, sftp):
    raw = Raw(qm)
    try:
        names = raw.version_body[4:]
        exts = []
        while names:
            n = struct.unpack(">I", names[:4])[0]
            exts.append(names[4:4 + n].decode())
            names = names[4 + n:]
            names = names[4 + struct.unpack(">I", names[:4])[0]:]
        assert exts == ["posix-rename@openssh.com", "statvfs@openssh.com", "fstatvfs@openssh.com",
                        "fsync@openssh.com", "limits@openssh.com", "lsetstat@openssh.com", "copy-data",
                        "home-directory", "expand-path@openssh.com"]
        h = raw.open(b"/share/n.txt", PF_WRITE | PF_CREAT, struct.pack(">II", 4, 0o640))
        assert raw.status(WRITE, s_(h) + struct.pack(">Q", 0) + s_(b"synced")) == FX_OK
        assert raw.status(EXTENDED, s_("fsync@openssh.com") + s_(h)) == FX_OK
        t, rest = raw.request(FSTAT, s_(h))
        assert t == ATTRS and struct.unpack(">Q", rest[4:12])[0] == 6
        t, rest = raw.request(EXTENDED, s_("fstatvfs@openssh.com") + s_(h))
        assert t == EXTENDED_REPLY and struct.unpack(">Q", rest[72:80])[0] & 1 == 0
        t, rest = raw.request(EXTENDED, s_("statvfs@openssh.com") + s_("/ro"))
        assert t == EXTENDED_REPLY and struct.unpack(">Q", rest[72:80])[0] & 1 == 1  # read-only
        assert raw.status(EXTENDED, s_("statvfs@openssh.com") + s_("/")) == FX_OP_UNSUPPORTED
        assert raw.status(EXTENDED, s_("lsetstat@openssh.com") + s_("/share/n.txt")
                          + struct.pack(">III", 8, 1000, 2000)) == FX_OK
        assert raw.status(CLOSE, s_(h)) == FX_OK
    finally:
        raw.close()
    st = os.stat(sftp.base / "share" / "n.txt")
    assert stat.S_IMODE(st.st_mode) == 0o640 & ~current_umask()
    assert (st.st_atime, st.st_mtime) == (1000, 2000)


def current_umask():
    m = os.umask(0)
    os.umask(m)
    return m
