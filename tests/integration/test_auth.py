"""User authentication with real clients: OpenSSH, paramiko, asyncssh and
PuTTY plink, by password, Ed25519 key, RSA key and guest login, and the
failure rules (counting, back-off, reason 14, malformed requests).

Every test that makes counted failures connects from its own loopback
source address (127.0.6.x): the per-address failure table lives as long as
the library, so failures from 127.0.0.1 would pile up across tests.
"""
import asyncio
import itertools
import os
import socket
import subprocess
import time

import paramiko
import pytest

from conftest import have, ssh_base
from ssh_names import MSG_USERAUTH_REQUEST

_SRC = itertools.count(10)


def fresh_source():
    """A loopback address no other test of this file has used."""
    n = next(_SRC)
    return "127.0.6.%d" % n


def ssh_cmd(qm, user, *opts, src=None, password=False):
    """ssh_base with an optional source address; password mode turns BatchMode off."""
    extra = ["-o", "IdentitiesOnly=yes"]
    if src:
        extra += ["-o", "BindAddress=" + src]
    cmd = ssh_base(qm, user, *(extra + list(opts)))
    if password:
        cmd[cmd.index("BatchMode=yes")] = "BatchMode=no"
    return cmd


def ssh_echo(qm, user, *opts, src=None, password=None, data=b"ping\n"):
    """Runs `ssh -s echo`; a password goes through sshpass and its environment."""
    cmd = ssh_cmd(qm, user, *opts, src=src, password=password is not None)
    cmd = cmd[:-1] + ["-s", cmd[-1], "echo"]
    env = None
    if password is not None:
        env = dict(os.environ, SSHPASS=password)
        cmd = ["sshpass", "-e"] + cmd
    return subprocess.run(cmd, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60, env=env)


def transport(qm, src=None):
    """A paramiko client transport after key exchange, from source address src."""
    sock = socket.create_connection(("127.0.0.1", qm.port), timeout=10,
                                    source_address=(src, 0) if src else None)
    t = paramiko.Transport(sock)
    t.start_client(timeout=10)
    return t


# ---- OpenSSH ----

def test_openssh_password_login(qm):
    qm.echo_subsystem()
    assert qm.add_user_password("alice", "Tr0ub4dor&3") == 0
    qm.start()
    r = ssh_echo(qm, "alice", "-o", "PreferredAuthentications=password",
                 "-o", "PubkeyAuthentication=no", password="Tr0ub4dor&3")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"ping\n"
    qm.wait_log(r"^auth ok 127\.0\.0\.1 user=alice method=password$")


def test_openssh_wrong_password_refused(qm):
    qm.echo_subsystem()
    assert qm.add_user_password("alice", "right") == 0
    qm.start()
    src = fresh_source()
    r = ssh_echo(qm, "alice", "-o", "PreferredAuthentications=password",
                 "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1",
                 src=src, password="wrong")
    assert r.returncode != 0
    assert r.stdout == b""
    qm.wait_log(r"^auth fail %s user=alice method=password$" % src.replace(".", r"\."))
    assert not any(l.startswith("auth ok") for l in qm.log())


@pytest.mark.parametrize("kind,algs", [
    ("ed25519", "ssh-ed25519"),
    ("rsa", "rsa-sha2-512"),
    ("rsa", "rsa-sha2-256"),
    ("rsa2048", "rsa-sha2-256"),
])
def test_openssh_key_login(qm, client_keys, kind, algs):
    qm.echo_subsystem()
    path, line = client_keys[kind]
    assert qm.add_user_key("bob", line) == 0
    qm.start()
    r = ssh_echo(qm, "bob", "-i", path, "-o", "PubkeyAcceptedAlgorithms=" + algs)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"ping\n"
    qm.wait_log(r"^auth ok 127\.0\.0\.1 user=bob method=publickey$")


def test_sha1_rsa_never_accepted(qm, client_keys):
    qm.echo_subsystem()
    path, line = client_keys["rsa"]
    assert qm.add_user_key("bob", line) == 0
    qm.start()
    # OpenSSH will not even offer "ssh-rsa" to a server that does not list it.
    r = ssh_echo(qm, "bob", "-i", path, "-o", "PubkeyAcceptedAlgorithms=ssh-rsa",
                 "-o", "PreferredAuthentications=publickey", src=fresh_source())
    assert r.returncode != 0
    assert r.stdout == b""
    # paramiko, told the server lists it, signs with SHA-1 and is refused.
    src = fresh_source()
    sock = socket.create_connection(("127.0.0.1", qm.port), timeout=10, source_address=(src, 0))
    t = paramiko.Transport(sock, disabled_algorithms={"pubkeys": ["rsa-sha2-512", "rsa-sha2-256"]})
    orig = paramiko.Transport._parse_ext_info

    def claim_sha1(self, m):
        orig(self, m)
        self.server_extensions["server-sig-algs"] = b"ssh-rsa"

    t._handler_table = dict(t._handler_table)
    t._handler_table[paramiko.common.MSG_EXT_INFO] = claim_sha1
    try:
        t.start_client(timeout=10)
        with pytest.raises(paramiko.AuthenticationException):
            t.auth_publickey("bob", paramiko.RSAKey.from_private_key_file(path))
    finally:
        t.close()
    qm.wait_log(r"^auth fail %s user=bob method=publickey alg=ssh-rsa \(not accepted\)$"
              % src.replace(".", r"\."))
    assert not any(l.startswith("auth ok") for l in qm.log())


def test_openssh_unknown_key_refused(qm, client_keys):
    qm.echo_subsystem()
    assert qm.add_user_key("bob", client_keys["rsa"][1]) == 0
    qm.start()
    src = fresh_source()
    r = ssh_echo(qm, "bob", "-i", client_keys["ed25519"][0],
                 "-o", "PreferredAuthentications=publickey", src=src)
    assert r.returncode != 0
    qm.wait_log(r"^auth fail %s user=bob method=publickey \(unknown key\)$" % src.replace(".", r"\."))
    assert not any(l.startswith("auth ok") for l in qm.log())


def test_openssh_sees_verbose_authenticated(qm, client_keys):
    path, line = client_keys["ed25519"]
    qm.echo_subsystem()
    assert qm.add_user_key("carol", line) == 0
    qm.start()
    r = ssh_echo(qm, "carol", "-v", "-i", path)
    assert r.returncode == 0
    assert b"Authenticated to 127.0.0.1" in r.stderr
    assert b"Authenticated to 127.0.0.1 ([127.0.0.1]:%d) using \"publickey\"" % qm.port in r.stderr


# ---- paramiko ----

def test_paramiko_password_and_keys(qm, client_keys):
    qm.echo_subsystem()
    assert qm.add_user_password("dan", "pw-dan") == 0
    assert qm.add_user_key("dan", client_keys["ed25519"][1]) == 0
    assert qm.add_user_key("dan", client_keys["rsa"][1]) == 0
    qm.start()
    keys = [paramiko.Ed25519Key.from_private_key_file(client_keys["ed25519"][0]),
            paramiko.RSAKey.from_private_key_file(client_keys["rsa"][0])]
    for how in ["password"] + keys:
        t = transport(qm)
        try:
            if how == "password":
                t.auth_password("dan", "pw-dan")
            else:
                t.auth_publickey("dan", how)
            assert t.is_authenticated()
            ch = t.open_session()
            ch.invoke_subsystem("echo")
            ch.sendall(b"abc")
            assert ch.recv(3) == b"abc"
            ch.close()
        finally:
            t.close()
    log = qm.log()
    assert sum(l == "auth ok 127.0.0.1 user=dan method=password" for l in log) == 1
    assert sum(l == "auth ok 127.0.0.1 user=dan method=publickey" for l in log) == 2


def test_paramiko_key_of_another_user_refused(qm, client_keys):
    assert qm.add_user_key("erin", client_keys["ed25519"][1]) == 0
    assert qm.add_user_password("frank", "pw") == 0
    qm.start()
    t = transport(qm, fresh_source())
    try:
        with pytest.raises(paramiko.AuthenticationException):
            t.auth_publickey("frank", paramiko.Ed25519Key.from_private_key_file(
                client_keys["ed25519"][0]))
        assert not t.is_authenticated()
    finally:
        t.close()


# ---- asyncssh ----

def _asyncssh_echo(qm, user, **kw):
    import asyncssh

    async def go():
        async with asyncssh.connect("127.0.0.1", qm.port, username=user,
                                    known_hosts=qm.known_hosts(), **kw) as conn:
            r = await conn.run(subsystem="echo", input="through asyncssh\n", timeout=30)
            return r.stdout, r.exit_status
    return asyncio.run(asyncio.wait_for(go(), 60))


def test_asyncssh_password_and_key(qm, client_keys):
    pytest.importorskip("asyncssh")
    qm.echo_subsystem()
    assert qm.add_user_password("gail", "pw-gail") == 0
    assert qm.add_user_key("gail", client_keys["ed25519"][1]) == 0
    assert qm.add_user_key("gail", client_keys["rsa"][1]) == 0
    qm.start()
    out, status = _asyncssh_echo(qm, "gail", password="pw-gail", client_keys=None,
                                 preferred_auth="password")
    assert (out, status) == ("through asyncssh\n", 0)
    for kind in ("ed25519", "rsa"):
        out, status = _asyncssh_echo(qm, "gail", client_keys=[client_keys[kind][0]],
                                     preferred_auth="publickey")
        assert (out, status) == ("through asyncssh\n", 0)
    log = qm.log()
    assert "auth ok 127.0.0.1 user=gail method=password" in log
    assert sum(l == "auth ok 127.0.0.1 user=gail method=publickey" for l in log) == 2


# ---- PuTTY plink ----

def _plink(qm, args, data=b"from plink\n"):
    cmd = ["plink", "-ssh", "-batch", "-noagent", "-P", str(qm.port),
           "-hostkey", qm.fingerprint()] + args
    return subprocess.run(cmd, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60)


@pytest.mark.skipif(not have("plink") or not have("puttygen"), reason="putty-tools not installed")
def test_plink_password_and_keys(qm, client_keys):
    qm.echo_subsystem()
    assert qm.add_user_password("hank", "pw-hank") == 0
    assert qm.add_user_key("hank", client_keys["ed25519"][1]) == 0
    assert qm.add_user_key("hank", client_keys["rsa"][1]) == 0
    qm.start()
    pwfile = os.path.join(qm.tmpdir, "pw")
    with open(pwfile, "w") as f:
        f.write("pw-hank")
    r = _plink(qm, ["-pwfile", pwfile, "-s", "hank@127.0.0.1", "echo"])
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"from plink\n"
    for kind in ("ed25519", "rsa"):
        ppk = os.path.join(qm.tmpdir, kind + ".ppk")
        subprocess.run(["puttygen", client_keys[kind][0], "-O", "private", "-o", ppk],
                       check=True, timeout=60, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        r = _plink(qm, ["-i", ppk, "-s", "hank@127.0.0.1", "echo"])
        assert r.returncode == 0, r.stderr
        assert r.stdout == b"from plink\n"
    log = qm.log()
    assert "auth ok 127.0.0.1 user=hank method=password" in log
    assert sum(l == "auth ok 127.0.0.1 user=hank method=publickey" for l in log) == 2


# ---- guest ----

@pytest.mark.parametrize("on", [True, False])
def test_guest_login(qm, on):
    qm.set_guest(on)
    seen = []
    qm.register_subsystem("who", lambda user, ch, p: seen.append(user) or 1,
                          lambda ctx, d, n, p: 0)
    qm.start()
    for name in ("guest", "anonymous"):
        t = transport(qm)
        try:
            if on:
                t.auth_none(name)
                assert t.is_authenticated()
                ch = t.open_session()
                ch.invoke_subsystem("who")
                ch.close()
            else:
                with pytest.raises(paramiko.BadAuthenticationType):
                    t.auth_none(name)
        finally:
            t.close()
    log = qm.log()
    oks = [l for l in log if l.startswith("auth ok")]
    if on:
        assert oks == ["auth ok 127.0.0.1 user=guest method=none"] * 2
        deadline = time.time() + 5
        while len(seen) < 2 and time.time() < deadline:
            time.sleep(0.02)
        assert seen == [b"guest", b"guest"]
    else:
        assert oks == []
        assert not any(l.startswith("disconnect") and "reason=14" in l for l in log)


def test_guest_off_refusals_are_not_counted(qm):
    """Uncounted failures never reach the sixth-failure limit."""
    qm.start()
    t = transport(qm, fresh_source())
    try:
        for _ in range(8):
            with pytest.raises(paramiko.BadAuthenticationType):
                t.auth_none("guest")
        assert t.is_active()
    finally:
        t.close()


# ---- counted failures ----

# Each wrong password costs one full PBKDF2 derivation (600,000 rounds): about
# 10 s in the sanitized debug build, more on a busy machine. paramiko gives up
# on an answer after 30 s and the log wait after 10 s, so both are widened; the
# test's own time stays bounded.
PBKDF2_SLACK_S = 240


@pytest.mark.timeout(900)
def test_five_wrong_passwords_then_reason_14(qm):
    assert qm.add_user_password("ivy", "the-right-one") == 0
    qm.start()
    src = fresh_source()
    t = transport(qm, src)
    t.auth_timeout = PBKDF2_SLACK_S
    took = []
    try:
        for _ in range(5):
            t0 = time.monotonic()
            with pytest.raises(paramiko.AuthenticationException):
                t.auth_password("ivy", "wrong", fallback=False)
            took.append(time.monotonic() - t0)
        with pytest.raises((paramiko.SSHException, EOFError)):
            t.auth_password("ivy", "wrong-again", fallback=False)
    finally:
        t.close()
    # Lower bounds only: the back-off is 0, 100, 200, 400, 800 ms.
    for got, least in zip(took, (0.0, 0.1, 0.2, 0.4, 0.8)):
        assert got >= least - 0.01, took
    esc = src.replace(".", r"\.")
    qm.wait_log(r"^disconnect %s user=- reason=14: too many authentication failures$" % esc,
                timeout=PBKDF2_SLACK_S)
    fails = [l for l in qm.log() if l == "auth fail %s user=ivy method=password" % src]
    assert len(fails) == 6


def _raw_userauth(t, user, method_fields):
    m = paramiko.Message()
    m.add_byte(bytes([MSG_USERAUTH_REQUEST]))
    m.add_string(user)
    m.add_string("ssh-connection")
    for kind, v in method_fields:
        getattr(m, "add_" + kind)(v)
    t._send_message(m)


def test_password_change_request_refused_and_counted(qm):
    assert qm.add_user_password("jill", "old-pw") == 0
    qm.start()
    src = fresh_source()
    t = transport(qm, src)
    try:
        with pytest.raises(paramiko.BadAuthenticationType):
            t.auth_none("jill")  # also completes the service request
        # Six change requests, even with the right old password, end the
        # connection exactly like six wrong passwords.
        for _ in range(6):
            _raw_userauth(t, "jill", [("string", "password"), ("boolean", True),
                                      ("string", "old-pw"), ("string", "new-pw")])
        # 3.5 s of back-off in all; the rest is the machine's load.
        qm.wait_log(r"^disconnect %s user=- reason=14: too many authentication failures$"
                    % src.replace(".", r"\."), timeout=60)
    finally:
        t.close()
    assert not any(l.startswith("auth ok") for l in qm.log())
    assert not any("method=password" in l and src in l for l in qm.log())


def test_control_byte_in_user_name_logged_as_question_mark(qm):
    qm.start()
    src = fresh_source()
    t = transport(qm, src)
    try:
        with pytest.raises(paramiko.AuthenticationException):
            t.auth_password("ma\x01lory\x7f", "x", fallback=False)
    finally:
        t.close()
    qm.wait_log(r"^auth fail %s user=ma\?lory\? method=password$" % src.replace(".", r"\."))


@pytest.mark.parametrize("name", ["x" * 65, "nul\x00name"])
def test_bad_user_name_ends_connection(qm, name):
    qm.set_guest(True)
    qm.start()
    t = transport(qm)
    try:
        with pytest.raises((paramiko.SSHException, EOFError)):
            t.auth_none(name)
    finally:
        t.close()
    qm.wait_log(r"^disconnect 127\.0\.0\.1 user=- reason=2: bad USERAUTH_REQUEST$")


def test_sixty_four_byte_name_is_fine(qm):
    name = "y" * 64
    assert qm.add_user_password(name, "pw64") == 0
    qm.start()
    t = transport(qm)
    try:
        t.auth_password(name, "pw64")
        assert t.is_authenticated()
    finally:
        t.close()
    qm.wait_log(r"^auth ok 127\.0\.0\.1 user=%s method=password$" % name)


def test_nothing_secret_in_the_log(qm, client_keys):
    assert qm.add_user_password("kim", "Sup3r-S3cret-Value") == 0
    qm.start()
    t = transport(qm, fresh_source())
    try:
        with pytest.raises(paramiko.AuthenticationException):
            t.auth_password("kim", "Wr0ng-S3cret-Value", fallback=False)
        t.auth_password("kim", "Sup3r-S3cret-Value")
    finally:
        t.close()
    for line in qm.log():
        assert "S3cret" not in line
