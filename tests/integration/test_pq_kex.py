"""Post-quantum hybrid key exchange with real clients: mlkem768x25519-sha256
with OpenSSH 10.0, sntrup761x25519-sha512 under both of its names with the
system's OpenSSH 9.x client (whose default picks it) and with 10.0, and
paramiko and asyncssh, which offer neither, staying on curve25519-sha256.

The 10.0 client comes from Debian bookworm-backports through
scripts/fetch-openssh10.sh, unpacked into build/openssh10 (or the folder
named by QUELMO_OPENSSH10_DIR); the system's own client is left alone.
"""
import os
import re
import subprocess

import pytest

from conftest import ROOT, have, ssh_base

PQ = "mlkem768x25519-sha256"
FETCH = os.path.join(ROOT, "scripts", "fetch-openssh10.sh")


def _ssh10_dir():
    return os.environ.get("QUELMO_OPENSSH10_DIR") or os.path.join(ROOT, "build", "openssh10")


@pytest.fixture(scope="session")
def ssh10():
    """Path of the OpenSSH 10.0 ssh binary, fetched on first use."""
    folder = _ssh10_dir()
    path = os.path.join(folder, "usr", "bin", "ssh")
    why = ""
    if not os.access(path, os.X_OK):
        try:
            r = subprocess.run(["sh", FETCH, folder], timeout=300, check=False,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            lines = r.stdout.decode(errors="replace").strip().splitlines()
            why = lines[-1] if lines else ""
        except subprocess.TimeoutExpired:
            why = "fetch-openssh10.sh timed out"
    if not os.access(path, os.X_OK):
        pytest.skip("OpenSSH 10.0 client not available at %s: %s" % (path, why))
    out = subprocess.run([path, "-V"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         timeout=10).stdout.decode(errors="replace")
    if not out.startswith("OpenSSH_10."):
        pytest.skip("%s is not an OpenSSH 10 client: %s" % (path, out.strip()))
    return path


def _cmd(client, qm, user, key, *opts):
    """The client's command line for the "echo" subsystem."""
    cmd = ssh_base(qm, user, "-i", key, "-o", "IdentitiesOnly=yes", *opts)
    cmd[0] = client
    return cmd + ["-s", "echo"]


def _run(cmd, data=b"", timeout=60):
    return subprocess.run(cmd, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)


def _start_echo(qm, client_keys, rsa):
    qm.add_user_key("alice", client_keys["ed25519"][1])
    qm.echo_subsystem("echo")
    qm.start(rsa=rsa)
    return qm.log_mark()


@pytest.mark.parametrize("hostkey", ["ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256"])
def test_mlkem_kex_each_host_key(qm, client_keys, ssh10, hostkey):
    mark = _start_echo(qm, client_keys, rsa=hostkey != "ssh-ed25519")
    data = bytes(range(256)) * 64
    r = _run(_cmd(ssh10, qm, "alice", client_keys["ed25519"][0],
                  "-o", "KexAlgorithms=" + PQ, "-o", "HostKeyAlgorithms=" + hostkey), data)
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    assert r.stdout == data
    qm.wait_log(r"kex 1 done .*kex=%s hostkey=%s" % (PQ, re.escape(hostkey)), since=mark)
    qm.wait_log(r"auth ok .* user=alice method=publickey", since=mark)


def test_mlkem_kex_password_login(qm, ssh10):
    if not have("sshpass"):
        pytest.skip("sshpass is not installed")
    qm.add_user_password("bob", "correct horse battery")
    qm.echo_subsystem("echo")
    qm.start()
    mark = qm.log_mark()
    cmd = ssh_base(qm, "bob", "-o", "KexAlgorithms=" + PQ,
                   "-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password",
                   "-o", "NumberOfPasswordPrompts=1") + ["-s", "echo"]
    cmd[0] = ssh10
    # ssh keeps the first value of an option, so batch mode must go for sshpass to answer.
    i = cmd.index("BatchMode=yes")
    del cmd[i - 1:i + 1]
    r = _run(["sshpass", "-p", "correct horse battery"] + cmd, b"hello over ML-KEM\n")
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    assert r.stdout == b"hello over ML-KEM\n"
    qm.wait_log(r"kex 1 done .*kex=%s" % PQ, since=mark)
    qm.wait_log(r"auth ok .* user=bob method=password", since=mark)


def test_mlkem_rekeys_keep_the_session(qm, client_keys, ssh10):
    # A small byte limit makes the server start several rekeys mid-stream,
    # each of them again with the hybrid method.
    assert qm.set_rekey_limits(65536, 0) == 0
    mark = _start_echo(qm, client_keys, rsa=False)
    data = os.urandom(2 * 1024 * 1024)
    r = _run(_cmd(ssh10, qm, "alice", client_keys["ed25519"][0],
                  "-o", "KexAlgorithms=" + PQ), data, timeout=120)
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    assert r.stdout == data
    qm.wait_log(r"kex 2 done .*kex=%s" % PQ, since=mark)
    # How many rekeys fit depends on how the transfer interleaves with the
    # ticks; every one of them must use the hybrid method again.
    kex_lines = [l for l in qm.log_since(mark) if re.match(r"kex \d+ done ", l)]
    assert len(kex_lines) >= 2
    assert all(" kex=%s " % PQ in l for l in kex_lines), kex_lines


def test_openssh10_default_picks_mlkem(qm, client_keys, ssh10):
    mark = _start_echo(qm, client_keys, rsa=False)
    r = _run(_cmd(ssh10, qm, "alice", client_keys["ed25519"][0]), b"x")
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    assert r.stdout == b"x"
    qm.wait_log(r"kex 1 done .*kex=%s " % PQ, since=mark)
    # No "not using a post-quantum key exchange" warning (10.1 and later print it).
    assert b"post-quantum" not in r.stderr


SNTRUP = "sntrup761x25519-sha512"
SNTRUP_OPENSSH = "sntrup761x25519-sha512@openssh.com"


def _system_default_kex():
    """The system client's default key-exchange list, in its order."""
    out = subprocess.run(["ssh", "-F", "/dev/null", "-G", "127.0.0.1"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, timeout=10).stdout.decode(errors="replace")
    for line in out.splitlines():
        if line.startswith("kexalgorithms "):
            return line.split()[1].split(",")
    return []


@pytest.fixture(scope="module")
def sntrup_default():
    """The sntrup761 name the system client's default list reaches first."""
    names = _system_default_kex()
    if PQ in names:
        pytest.skip("the system client offers %s, which comes first" % PQ)
    for name in names:
        if name in (SNTRUP, SNTRUP_OPENSSH):
            return name
    pytest.skip("the system client offers no sntrup761x25519 method: %s" % ",".join(names))


def _kex_lines(qm, mark):
    return [l for l in qm.log_since(mark) if re.match(r"kex \d+ done ", l)]


@pytest.mark.parametrize("hostkey", ["ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256"])
def test_system_client_default_picks_sntrup(qm, client_keys, sntrup_default, hostkey):
    mark = _start_echo(qm, client_keys, rsa=hostkey != "ssh-ed25519")
    data = bytes(range(256)) * 64
    r = _run(_cmd("ssh", qm, "alice", client_keys["ed25519"][0],
                  "-o", "HostKeyAlgorithms=" + hostkey), data)
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    assert r.stdout == data
    qm.wait_log(r"kex 1 done .*kex=%s hostkey=%s " % (re.escape(sntrup_default),
                                                      re.escape(hostkey)), since=mark)
    qm.wait_log(r"auth ok .* user=alice method=publickey", since=mark)


@pytest.mark.parametrize("client,name", [("ssh", SNTRUP_OPENSSH), ("ssh", SNTRUP),
                                         ("ssh10", SNTRUP), ("ssh10", SNTRUP_OPENSSH)])
def test_sntrup_under_each_name(qm, client_keys, request, client, name):
    path = request.getfixturevalue("ssh10") if client == "ssh10" else "ssh"
    if client == "ssh":
        supported = subprocess.run(["ssh", "-Q", "kex"], stdout=subprocess.PIPE,
                                   timeout=10).stdout.decode().split()
        if name not in supported:
            pytest.skip("the system client does not know %s" % name)
    mark = _start_echo(qm, client_keys, rsa=False)
    data = os.urandom(100000)
    r = _run(_cmd(path, qm, "alice", client_keys["ed25519"][0], "-o", "KexAlgorithms=" + name),
             data)
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    assert r.stdout == data
    qm.wait_log(r"kex 1 done .*kex=%s hostkey=ssh-ed25519 " % re.escape(name), since=mark)


def test_sntrup_rekeys_stay_on_the_method(qm, client_keys, sntrup_default):
    assert qm.set_rekey_limits(65536, 0) == 0
    mark = _start_echo(qm, client_keys, rsa=False)
    data = os.urandom(2 * 1024 * 1024)
    r = _run(_cmd("ssh", qm, "alice", client_keys["ed25519"][0]), data, timeout=120)
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    assert r.stdout == data
    qm.wait_log(r"kex 2 done .*kex=%s " % re.escape(sntrup_default), since=mark)
    kex_lines = _kex_lines(qm, mark)
    assert len(kex_lines) >= 2
    assert all(" kex=%s " % sntrup_default in l for l in kex_lines), kex_lines
    assert any(l.startswith("rekey ") for l in qm.log_since(mark))


def test_paramiko_and_asyncssh_stay_on_curve25519(qm):
    paramiko = pytest.importorskip("paramiko")
    asyncssh = pytest.importorskip("asyncssh")
    import asyncio
    import socket
    qm.start()
    mark = qm.log_mark()
    sock = socket.create_connection(("127.0.0.1", qm.port), timeout=10)
    t = paramiko.Transport(sock)
    try:
        t.start_client(timeout=15)
        qm.wait_log(r"^kex 1 done 127\.0\.0\.1: kex=curve25519-sha256 ", since=mark)
    finally:
        t.close()
    qm.wait_sessions(0)

    async def attempt():
        with pytest.raises(asyncssh.PermissionDenied):
            async with asyncssh.connect("127.0.0.1", qm.port, username="nobody",
                                        known_hosts=qm.known_hosts(), client_keys=None,
                                        password=None, agent_path=None, connect_timeout=15):
                pass

    mark = qm.log_mark()
    asyncio.run(attempt())
    qm.wait_log(r"^kex 1 done 127\.0\.0\.1: kex=curve25519-sha256 ", since=mark)
