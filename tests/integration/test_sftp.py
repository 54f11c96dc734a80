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

PW = "s3cret-sftp"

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
    s.key = client_keys["ed25519"][0]
    for user in ("alice", "bob"):
        assert qm.add_user_key(user, client_keys["ed25519"][1]) == 0
        assert qm.add_user_password(user, PW) == 0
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
    t.connect(username=user, password=PW)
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
        async with asyncssh.connect("127.0.0.1", qm.port, username="alice", password=PW,
                                    known_hosts=qm.known_hosts(), client_keys=None) as conn:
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
