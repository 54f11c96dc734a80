"""Command execution with real clients: OpenSSH, paramiko, asyncssh and PuTTY
plink run allow-listed programs inside a share root and get their output and
exit status; refusals, limits, signals and channel close behave as a client
would expect."""
import asyncio
import hashlib
import os
import subprocess
import sys
import threading
import time

import pytest

from conftest import have, ssh_base

USER = "alice"
CLIENTS = ["openssh", "paramiko", "asyncssh", "plink"]

# Small programs the tests allow; they live outside the share root.
SCRIPTS = {
    "both": "printf 'to stdout\\n'; printf 'to stderr\\n' >&2; exit 3",
    "sleeper": "printf 'started\\n'; exec sleep 30",
    "segv": "kill -SEGV $$",
    "bg": "sleep 600 & echo $!; exit 4",
    "holder": "sleep 60 & echo $$ $!; exec sleep 60",
}

REFUSED_RM = "quelmo: exec refused: 'rm' is not on the allow-list for user 'alice'\n"


class Box:
    """A started server with exec set up, and one runner per client kind."""

    def __init__(self, qm, key, ppk, share):
        self.qm = qm
        self.key = key
        self.ppk = ppk
        self.share = share

    def run(self, client, cmd, timeout=60):
        return getattr(self, "_" + client)(cmd, timeout)

    def _openssh(self, cmd, timeout):
        argv = ssh_base(self.qm, USER, "-i", self.key, "-o", "IdentitiesOnly=yes") + [cmd]
        r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return r.stdout, r.stderr, r.returncode

    def paramiko_client(self):
        import paramiko
        c = paramiko.SSHClient()
        c.load_host_keys(self.qm.known_hosts())
        c.set_missing_host_key_policy(paramiko.RejectPolicy())
        c.connect("127.0.0.1", port=self.qm.port, username=USER, key_filename=self.key,
                  look_for_keys=False, allow_agent=False, timeout=10)
        return c

    def _paramiko(self, cmd, timeout):
        c = self.paramiko_client()
        try:
            _, out, err = c.exec_command(cmd, timeout=timeout)
            o, e = out.read(), err.read()
            return o, e, out.channel.recv_exit_status()
        finally:
            c.close()

    def _asyncssh(self, cmd, timeout):
        import asyncssh

        async def go():
            async with asyncssh.connect("127.0.0.1", self.qm.port, username=USER,
                                        client_keys=[self.key],
                                        known_hosts=self.qm.known_hosts(),
                                        agent_path=None) as conn:
                r = await conn.run(cmd, check=False, encoding=None)
                return r.stdout, r.stderr, r.exit_status

        return asyncio.run(asyncio.wait_for(go(), timeout))

    def _plink(self, cmd, timeout):
        argv = ["plink", "-ssh", "-batch", "-noagent", "-P", str(self.qm.port), "-l", USER,
                "-i", self.ppk, "-hostkey", self.qm.fingerprint(), "127.0.0.1", cmd]
        r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return r.stdout, r.stderr, r.returncode


@pytest.fixture(scope="session")
def ppk_key(client_keys):
    if not have("puttygen"):
        return None
    key = client_keys["ed25519"][0]
    ppk = key + ".ppk"
    if not os.path.exists(ppk):
        subprocess.run(["puttygen", key, "-O", "private", "-o", ppk], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return ppk


@pytest.fixture
def box(qm, client_keys, ppk_key):
    share = os.path.join(qm.tmpdir, "share")
    bindir = os.path.join(qm.tmpdir, "bin")
    os.mkdir(share)
    os.mkdir(bindir)
    with open(os.path.join(share, "a.txt"), "w") as f:
        f.write("hello from a\n")
    with open(os.path.join(share, "a b.txt"), "w") as f:
        f.write("spaced\n")
    os.mkdir(os.path.join(qm.tmpdir, "outside"))
    os.symlink(os.path.join(qm.tmpdir, "outside"), os.path.join(share, "link_out"))
    assert qm.add_user_key(USER, client_keys["ed25519"][1]) == 0, qm.last_error()
    assert qm.add_root("share", share) == 0, qm.last_error()
    for name, body in SCRIPTS.items():
        path = os.path.join(bindir, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)
        assert qm.exec_allow("*", path, "") == 0, qm.last_error()
    assert qm.exec_allow("*", "/usr/bin/env", "") == 0
    assert qm.exec_allow("*", "/usr/bin/yes", "") == 0
    assert qm.exec_allow(USER, "/bin/cat", "-n @path") == 0
    assert qm.exec_enable(True) == 0
    qm.start()
    return Box(qm, client_keys["ed25519"][0], ppk_key, share)


def need(client, box):
    if client == "openssh" and not have("ssh"):
        pytest.skip("OpenSSH client not installed")
    if client == "plink" and (not have("plink") or not box.ppk):
        pytest.skip("PuTTY plink/puttygen not installed")


def asleep(pid):
    """True once pid is inside its sleep system call (x86-64 numbers)."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            return f.read().split()[0] in ("230", "35")  # clock_nanosleep, nanosleep
    except (OSError, IndexError):
        return False


def process_gone(pid, timeout=5.0):
    """True once pid has no running process (a zombie runs no code)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            if state == "Z":
                return True
        except (FileNotFoundError, ProcessLookupError, IndexError):
            return True
        time.sleep(0.02)
    return False


@pytest.mark.parametrize("client", CLIENTS)
def test_output_streams_and_exit_status(box, client):
    need(client, box)
    mark = box.qm.log_mark()
    out, err, rc = box.run(client, "both")
    assert out == b"to stdout\n"
    assert err == b"to stderr\n"
    assert rc == 3
    box.qm.wait_log(r"^exec start \S+ user=alice argv=\[/\S+/bin/both\]$", since=mark)
    box.qm.wait_log(r"^exec end \S+ user=alice argv=\[/\S+/bin/both\] exit=3 dur_ms=\d+ "
                    r"bytes_out=20$", since=mark)


@pytest.mark.parametrize("client", CLIENTS)
def test_refused_command(box, client):
    need(client, box)
    mark = box.qm.log_mark()
    out, err, rc = box.run(client, "rm -rf share")
    assert (out, err, rc) == (b"", REFUSED_RM.encode(), 126)
    box.qm.wait_log(r"^exec refused \S+ user=alice cmd=\[rm -rf share\] exit=126 "
                    r"why='rm' is not on the allow-list for user 'alice'$", since=mark)


@pytest.mark.parametrize("client", CLIENTS)
def test_exec_disabled(box, client):
    need(client, box)
    box.qm.exec_enable(False)
    out, err, rc = box.run(client, "both")
    assert (out, err, rc) == (b"", b"quelmo: exec refused: exec is disabled\n", 126)
    # The dry run still answers for the policy alone.
    assert box.qm.exec_check(USER, "both") == 0


@pytest.mark.parametrize("client", CLIENTS)
def test_timeout(box, client):
    need(client, box)
    assert box.qm.exec_limits(400, 16777216) == 0
    out, err, rc = box.run(client, "sleeper")
    assert out == b"started\n"
    assert err == b"quelmo: timeout, killed\n"
    assert rc == 124


@pytest.mark.parametrize("client", CLIENTS)
def test_output_cap(box, client):
    need(client, box)
    cap = 10000
    assert box.qm.exec_limits(30000, cap) == 0
    out, err, rc = box.run(client, "yes")
    assert rc == 125
    assert err == b"quelmo: output cap reached, killed\n"
    assert 0 < len(out) <= cap
    assert out == (b"y\n" * cap)[:len(out)]


@pytest.mark.parametrize("client", CLIENTS)
def test_killed_by_sigsegv(box, client):
    need(client, box)
    out, err, rc = box.run(client, "segv")
    assert rc == 139


def test_background_child_does_not_hold_the_channel(box):
    t0 = time.time()
    out, err, rc = box.run("paramiko", "bg", timeout=120)
    assert rc == 4
    # The channel ended without waiting for the 600-second sleep; the bound
    # leaves a busy machine two minutes for the rest.
    assert time.time() - t0 < 120
    pid = int(out.split()[0])
    assert process_gone(pid)


def test_environment_is_exactly_four_entries(box):
    out, err, rc = box.run("openssh", "env")
    assert rc == 0
    # HOME is in no share root, so nothing a client writes there is read as
    # the program's own configuration.
    assert out.decode().splitlines() == [
        "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "HOME=/nonexistent"]


def test_what_a_client_writes_or_names_stays_out_of_reach(box):
    """A single-file root's siblings, a planted .gitconfig: OpenSSH as the client."""
    need("openssh", box)
    pub = os.path.join(box.qm.tmpdir, "pub")
    os.mkdir(pub)
    with open(os.path.join(pub, "notes.txt"), "w") as f:
        f.write("public notes\n")
    with open(os.path.join(pub, "secret.txt"), "w") as f:
        f.write("SIBLING SECRET\n")
    assert box.qm.add_root("notes", os.path.join(pub, "notes.txt")) == 0, box.qm.last_error()
    assert box.qm.exec_allow("*", "/usr/bin/head", "@path @word") == 0
    out, err, rc = box.run("openssh", "head notes")
    assert out == b"public notes\n", err
    # Beside a single-file root the program runs in "/": a word is refused there.
    out, err, rc = box.run("openssh", "head notes secret.txt")
    assert b"would name a file outside every share root" in err
    assert b"SIBLING" not in out + err
    assert rc == 126
    if not have("git"):
        return
    with open(os.path.join(box.share, ".gitconfig"), "w") as f:
        f.write("[alias]\n\tst = !touch %s/PWNED\n" % box.share)
    assert box.qm.exec_allow("*", "/usr/bin/git", "@word") == 0
    out, err, rc = box.run("openssh", "git st")
    assert rc != 0, out + err
    assert not os.path.exists(os.path.join(box.share, "PWNED")), "the planted alias ran"


def test_close_kills_the_process_group(box):
    c = box.paramiko_client()
    try:
        ch = c.get_transport().open_session()
        mark = box.qm.log_mark()
        ch.exec_command("holder")
        line = b""
        deadline = time.time() + 10
        while not line.endswith(b"\n") and time.time() < deadline:
            if ch.recv_ready():
                line += ch.recv(100)
            else:
                time.sleep(0.01)
        main_pid, bg_pid = (int(x) for x in line.split())
        # The program sits in its sleep: its descriptors are exactly 0, 1 and 2.
        # (As soon as it has become sleep, the loader and the locale loading
        # may still hold descriptor 3 for a moment.)
        deadline = time.time() + 5
        while not asleep(main_pid) and time.time() < deadline:
            time.sleep(0.01)
        assert asleep(main_pid)
        assert sorted(os.listdir("/proc/%d/fd" % main_pid)) == ["0", "1", "2"]
        assert os.readlink("/proc/%d/fd/0" % main_pid) == "/dev/null"
        ch.close()
        box.qm.wait_log(r"^exec killed on close \S+ user=alice argv=\[/\S+/bin/holder\] "
                        r"bytes_out=\d+ dur_ms=\d+$", since=mark)
        assert process_gone(main_pid)
        assert process_gone(bg_pid)
        assert not [l for l in box.qm.log_since(mark) if l.startswith("exec end ")]
    finally:
        c.close()


# Commands judged the same by the dry run and by a real request.
PARITY = [
    "cat share/a.txt",
    "cat -n share/a.txt 'share/a b.txt'",
    "cat share/../a.txt",
    "cat /etc/passwd",
    "cat C:/x",
    "cat nosuch/x",
    "cat share/link_out",
    "cat share/missing",
    "cat -x share/a.txt",
    "cat 'share/a\\b'",
    "cat share/%2e%2e",
    "cat share/a.txt | sh",
    "env",
    "rm x",
    "$(id)",
]


def test_exec_check_matches_real_requests(box):
    c = box.paramiko_client()
    try:
        for enabled in (True, False):
            box.qm.exec_enable(enabled)
            for cmd in PARITY:
                rc = box.qm.exec_check(USER, cmd)
                why = box.qm.last_error()
                argv = box.qm.exec_last_argv()
                _, out, err = c.exec_command(cmd, timeout=30)
                o, e, status = out.read(), err.read(), out.channel.recv_exit_status()
                if not enabled:
                    assert (e, status) == (b"quelmo: exec refused: exec is disabled\n", 126), cmd
                elif rc == 126:
                    assert (o, e, status) == (b"", ("quelmo: exec refused: %s\n" % why).encode(),
                                              126), cmd
                    assert argv == ""
                else:
                    assert rc == 0, cmd
                    assert status == 0 and b"refused" not in e, (cmd, e)
                    assert argv.splitlines()[-1] == "cwd=" + os.path.realpath(box.share)
    finally:
        c.close()
    assert box.qm.exec_check(USER, "cat share/a.txt") == 0
    assert box.qm.exec_last_argv() == "/bin/cat\n%s/a.txt\ncwd=%s" % (
        os.path.realpath(box.share), os.path.realpath(box.share))


# ---- large output, slow client ----

# The client runs in its own process so that the server's memory can be
# watched without the client's buffers in it.
SLOW_READER = r"""
import hashlib, sys, time, paramiko
port, user, key, kh, slow_s = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])
c = paramiko.SSHClient()
c.load_host_keys(kh)
c.set_missing_host_key_policy(paramiko.RejectPolicy())
c.connect("127.0.0.1", port=int(port), username=user, key_filename=key,
          look_for_keys=False, allow_agent=False, timeout=10)
ch = c.get_transport().open_session(window_size=2097152)
ch.exec_command("cat share/big.bin")
h, n, t0 = hashlib.sha256(), 0, time.time()
while True:
    slow = time.time() - t0 < slow_s
    data = ch.recv(4096 if slow else 1 << 20)
    if not data:
        break
    h.update(data)
    n += len(data)
    if slow:
        time.sleep(0.01)
err = b""
while ch.recv_stderr_ready():
    err += ch.recv_stderr(65536)
print(n, h.hexdigest(), ch.recv_exit_status(), err.decode(errors="replace"), flush=True)
"""


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


@pytest.mark.slow
def test_large_output_to_slow_reader(box):
    # The largest output one program may produce is the highest cap (256 MiB);
    # stay just under it so the program ends by itself.
    size = 268435456 - (1 << 20)
    path = os.path.join(box.share, "big.bin")
    h = hashlib.sha256()
    block = hashlib.sha512(b"quelmo").digest() * 16384  # 1 MiB, not all one byte
    with open(path, "wb") as f:
        for i in range(size // len(block)):
            chunk = i.to_bytes(4, "big") + block[4:]
            f.write(chunk)
            h.update(chunk)
    assert box.qm.exec_limits(600000, 268435456) == 0
    base = rss_kib()
    peak = [base]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kib())
            time.sleep(0.02)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        r = subprocess.run([sys.executable, "-c", SLOW_READER, str(box.qm.port), USER, box.key,
                            box.qm.known_hosts(), "4"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=280)
    finally:
        done.set()
        sampler.join()
    assert r.returncode == 0, r.stderr.decode(errors="replace")[-2000:]
    n, digest, status, err = (r.stdout.decode().split(" ", 3) + [""])[:4]
    assert int(n) == size
    assert digest == h.hexdigest()
    assert int(status) == 0
    assert err.strip() == ""
    growth_mib = (peak[0] - base) / 1024.0
    print("server RSS growth during %d MiB transfer: %.1f MiB" % (size >> 20, growth_mib))
    # Output waits in the channel's bounded buffers, never the whole stream.
    assert growth_mib < 100
