"""The SSH transport against real clients: OpenSSH over every key exchange,
cipher, MAC and host key; ssh-keyscan; paramiko and asyncssh; rekeys started
by either side; corrupted packets; the login grace time and the idle
time-out."""
import asyncio
import collections
import concurrent.futures
import os
import socket
import struct
import subprocess
import time

import pytest

from conftest import have, ssh_base
from ssh_names import DISCONNECT_PROTOCOL_ERROR, MSG_DISCONNECT, MSG_KEX_ECDH_INIT, MSG_KEXINIT

KEXES = ["curve25519-sha256", "curve25519-sha256@libssh.org",
         "diffie-hellman-group16-sha512", "diffie-hellman-group14-sha256"]
# (cipher, MAC or None for the AEAD ciphers)
CIPHERS = [("chacha20-poly1305@openssh.com", None), ("aes256-gcm@openssh.com", None),
           ("aes128-gcm@openssh.com", None),
           ("aes256-ctr", "hmac-sha2-256-etm@openssh.com"), ("aes256-ctr", "hmac-sha2-256"),
           ("aes128-ctr", "hmac-sha2-256-etm@openssh.com"), ("aes128-ctr", "hmac-sha2-256")]
HOSTKEYS = ["ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256"]

KEX_LOG = {"curve25519-sha256": "curve25519-sha256", "curve25519-sha256@libssh.org": "curve25519-sha256",
           "diffie-hellman-group16-sha512": "dh-group16-sha512",
           "diffie-hellman-group14-sha256": "dh-group14-sha256"}
CIPHER_ID = {"chacha20-poly1305@openssh.com": 1, "aes128-gcm@openssh.com": 2,
             "aes256-gcm@openssh.com": 3, "aes128-ctr": 4, "aes256-ctr": 5}
MAC_ID = {None: 0, "hmac-sha2-256": 1, "hmac-sha2-256-etm@openssh.com": 2}

NO_AUTH = ["-o", "PubkeyAuthentication=no", "-o", "PasswordAuthentication=no",
           "-o", "KbdInteractiveAuthentication=no"]


def _until_auth_cmd(qm, kex, cipher, mac, hostkey):
    opts = ["-v", "-o", "KexAlgorithms=" + kex, "-o", "Ciphers=" + cipher,
            "-o", "HostKeyAlgorithms=" + hostkey] + NO_AUTH
    if mac:
        opts += ["-o", "MACs=" + mac]
    return ssh_base(qm, "nobody", *opts) + ["true"]


def _run(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)


@pytest.mark.skipif(not have("ssh"), reason="OpenSSH client not installed")
def test_openssh_matrix_reaches_user_authentication(qm):
    qm.start(rsa=True)
    cases = [(k, c, m, h) for k in KEXES for (c, m) in CIPHERS for h in HOSTKEYS]
    # Commands first: building one rewrites the known_hosts file.
    cmds = [_until_auth_cmd(qm, *t) for t in cases]
    mark = qm.log_mark()
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        results = list(zip(cases, pool.map(_run, cmds)))
    bad = []
    for (kex, cipher, mac, hostkey), r in results:
        err = r.stderr
        ok = (r.returncode == 255 and "kex: algorithm: %s\n" % kex in err + "\n"
              and "kex: host key algorithm: %s" % hostkey in err
              and "server->client cipher: %s MAC: %s" % (cipher, mac or "<implicit>") in err
              and "Authentications that can continue: publickey,password" in err
              and "Host key verification failed" not in err)
        if not ok:
            bad.append("%s %s %s %s rc=%d\n%s" % (kex, cipher, mac, hostkey, r.returncode, err[-1500:]))
    assert not bad, "\n\n".join(bad[:5])
    # Every exchange is logged with the negotiated ids, strict mode on.
    want = collections.Counter(
        "kex=%s hostkey=%s cipher=%d/%d mac=%d/%d strict=1" % (
            KEX_LOG[k], h, CIPHER_ID[c], CIPHER_ID[c], MAC_ID[m], MAC_ID[m])
        for (k, c, m, h) in cases)
    deadline = time.time() + 10
    while True:
        got = collections.Counter(line.split(": ", 1)[1] for line in qm.log_since(mark)
                                  if line.startswith("kex 1 done 127.0.0.1: "))
        if got == want or time.time() > deadline:
            break
        time.sleep(0.05)
    assert got == want


@pytest.mark.skipif(not have("ssh-keyscan"), reason="ssh-keyscan not installed")
def test_keyscan_returns_both_host_keys(qm):
    qm.start(rsa=True)
    r = subprocess.run(["ssh-keyscan", "-T", "10", "-p", str(qm.port), "-t", "ed25519,rsa", "127.0.0.1"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    keys = [line for line in r.stdout.splitlines() if line and not line.startswith("#")]
    assert len(keys) == 2, r.stdout + r.stderr
    fps = subprocess.run(["ssh-keygen", "-l", "-f", "-"], input="\n".join(keys) + "\n",
                         stdout=subprocess.PIPE, text=True, timeout=30).stdout
    assert qm.fingerprint() in fps and "(ED25519)" in fps
    assert qm.fingerprint_rsa() in fps and "(RSA)" in fps
    assert qm.pubkey_line().split()[1] in r.stdout


# ---------------------------------------------------------------- paramiko

paramiko = pytest.importorskip("paramiko")


def _paramiko_transport(qm, ciphers=None, macs=None, kex=None):
    sock = socket.create_connection(("127.0.0.1", qm.port), timeout=10)
    t = paramiko.Transport(sock)
    opts = t.get_security_options()
    if ciphers:
        opts.ciphers = ciphers
    if macs:
        opts.digests = macs
    if kex:
        opts.kex = kex
    t.start_client(timeout=15)
    key = t.get_remote_server_key()
    assert "%s %s" % (key.get_name(), key.get_base64()) == " ".join(qm.pubkey_line().split()[:2])
    return t


def _auth_none_methods(t):
    try:
        t.auth_none("nobody")
    except paramiko.BadAuthenticationType as e:
        return sorted(e.allowed_types)
    return None


@pytest.mark.parametrize("kex", ["curve25519-sha256@libssh.org", "diffie-hellman-group16-sha512",
                                 "diffie-hellman-group14-sha256"])
def test_paramiko_completes_and_renegotiates(qm, kex):
    qm.set_guest(True)
    qm.start()
    mark = qm.log_mark()
    t = _paramiko_transport(qm, kex=[kex])
    try:
        qm.wait_log(r"^kex 1 done 127\.0\.0\.1: kex=%s hostkey=ssh-ed25519 .* strict=0$" % KEX_LOG[kex],
                    since=mark)
        t.auth_none("guest")  # re-keys run after login only
        t.renegotiate_keys()
        qm.wait_log(r"^kex 2 done 127\.0\.0\.1: kex=%s " % KEX_LOG[kex], since=mark)
        assert t.is_active()
        ch = t.open_session()  # the new keys carry the connection on
        ch.close()
    finally:
        t.close()


def test_renegotiation_before_login_ends_the_connection(qm):
    qm.start()
    mark = qm.log_mark()
    t = _paramiko_transport(qm)
    try:
        qm.wait_log(r"^kex 1 done 127\.0\.0\.1: ", since=mark)
        with pytest.raises((paramiko.SSHException, EOFError)):
            t.renegotiate_keys()
        qm.wait_log(r"^disconnect 127\.0\.0\.1 user=- reason=2: key re-exchange before authentication$",
                    since=mark)
        assert not [x for x in qm.log_since(mark) if x.startswith("kex 2 ")]
    finally:
        t.close()


def test_server_rekey_by_bytes_keeps_the_session(qm):
    assert qm.set_rekey_limits(16384, 0) == 0
    qm.set_guest(True)
    qm.start()
    mark = qm.log_mark()
    t = _paramiko_transport(qm)
    try:
        qm.wait_log(r"^kex 1 done ", since=mark)
        t.auth_none("guest")  # before login no re-key is started
        for _ in range(40):
            t.send_ignore(1000)
            time.sleep(0.005)
            if any(x.startswith("rekey ") for x in qm.log_since(mark)):
                break
        line = qm.wait_log(r"^rekey 127\.0\.0\.1 \(bytes=\d+\)$", since=mark)
        assert int(line.split("=")[1].rstrip(")")) > 16384
        qm.wait_log(r"^kex 2 done 127\.0\.0\.1: ", since=mark)
        for _ in range(10):
            t.send_ignore(100)
        assert t.is_active()
        ch = t.open_session()
        ch.close()
    finally:
        t.close()


@pytest.mark.parametrize("mac", ["hmac-sha2-256", "hmac-sha2-256-etm@openssh.com"])
def test_corrupted_mac_ends_the_connection(qm, mac, monkeypatch):
    qm.start()
    mark = qm.log_mark()
    t = _paramiko_transport(qm, ciphers=["aes128-ctr"], macs=[mac])
    try:
        qm.wait_log(r"^kex 1 done .* cipher=4/4 mac=%d/%d " % (MAC_ID[mac], MAC_ID[mac]), since=mark)
        real = paramiko.packet.compute_hmac

        def flipped(key, message, digest_class):
            m = bytearray(real(key, message, digest_class))
            m[-1] ^= 1
            return bytes(m)

        monkeypatch.setattr(paramiko.packet, "compute_hmac", flipped)
        t.send_ignore(16)
        qm.wait_log(r"^disconnect 127\.0\.0\.1 user=- reason=5: MAC error$", since=mark)
        qm.wait_log(r"^close 127\.0\.0\.1 user=-: MAC error$", since=mark)
    finally:
        t.close()


class _GuessingTransport(paramiko.Transport):
    """paramiko made into a client that sets first_kex_packet_follows and
    judges its guess as RFC 4253 section 7 says: right only when both sides
    list the same method and the same host-key algorithm first. After a wrong
    guess it sends a guessed init before the one for the negotiated method,
    as a guessing client does; the server must drop the first."""
    judged_wrong = None

    def _send_message(self, data):
        b = data.asbytes()
        if b[0] == MSG_KEXINIT and self.judged_wrong is None:
            b = b[:-5] + b"\x01" + b[-4:]  # first_kex_packet_follows, then the reserved uint32
            self.local_kex_init = self._latest_kex_init = b
            data = paramiko.Message(b)
        elif b[0] == MSG_KEX_ECDH_INIT and self.judged_wrong:  # KEXDH_INIT has the same number
            self.judged_wrong = False  # one guess only
            guess = paramiko.Message()
            guess.add_byte(bytes([MSG_KEX_ECDH_INIT]))
            guess.add_string(os.urandom(32))
            super()._send_message(guess)
        super()._send_message(data)

    def _parse_kex_init(self, m):
        if self.judged_wrong is None:
            theirs = paramiko.Message(m.asbytes())
            theirs.get_bytes(16)
            kex, hostkeys = theirs.get_list(), theirs.get_list()
            self.judged_wrong = (kex[0] != self.preferred_kex[0] or
                                 hostkeys[0] != self.preferred_keys[0])
            self.server_firsts = (kex[0], hostkeys[0])
        return super()._parse_kex_init(m)


@pytest.mark.parametrize("kex,hostkey", [
    ("curve25519-sha256@libssh.org", "ssh-ed25519"),
    ("diffie-hellman-group14-sha256", "rsa-sha2-512"),
])
def test_wrong_guess_is_dropped_and_the_login_completes(qm, kex, hostkey):
    qm.set_guest(True)
    qm.start(rsa=True)
    mark = qm.log_mark()
    sock = socket.create_connection(("127.0.0.1", qm.port), timeout=10)
    t = _GuessingTransport(sock)
    opts = t.get_security_options()
    opts.kex = [kex]
    opts.key_types = [hostkey] + [k for k in opts.key_types if k != hostkey]
    try:
        t.start_client(timeout=15)
        # paramiko knows no post-quantum method, so its first is not the
        # server's and the guess is wrong.
        assert t.judged_wrong is False, t.server_firsts
        t.auth_none("guest")
        assert t.is_authenticated()
        qm.wait_log(r"^kex 1 done 127\.0\.0\.1: kex=%s hostkey=%s " % (KEX_LOG[kex], hostkey),
                    since=mark)
        assert not [x for x in qm.log_since(mark) if x.startswith("disconnect")]
    finally:
        t.close()


# ---------------------------------------------------------------- asyncssh

def test_asyncssh_completes_the_exchange(qm):
    asyncssh = pytest.importorskip("asyncssh")
    qm.start(rsa=True)
    mark = qm.log_mark()
    known = qm.known_hosts()

    async def attempt(alg):
        with pytest.raises(asyncssh.PermissionDenied):
            async with asyncssh.connect("127.0.0.1", qm.port, username="nobody", known_hosts=known,
                                        client_keys=None, password=None, agent_path=None,
                                        server_host_key_algs=[alg], connect_timeout=15):
                pass

    for alg in ("ssh-ed25519", "rsa-sha2-512"):
        asyncio.run(attempt(alg))
        qm.wait_log(r"^kex 1 done 127\.0\.0\.1: kex=\S+ hostkey=%s " % alg, since=mark)


# ---------------------------------------------------------------- raw socket

def _read_version_and_packet(sock):
    data = b""
    deadline = time.time() + 10
    while time.time() < deadline:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def _disconnect_in(data):
    """Reason and text of the first unprotected DISCONNECT after the KEXINIT."""
    assert data.startswith(b"SSH-2.0-quelmo_1.0\r\n")
    pos = 20
    while pos + 5 <= len(data):
        length, pad = struct.unpack(">IB", data[pos:pos + 5])
        payload = data[pos + 5:pos + 4 + length - pad]
        pos += 4 + length
        if payload[:1] == bytes([MSG_DISCONNECT]):
            reason, n = struct.unpack(">II", payload[1:9])
            return reason, payload[9:9 + n].decode()
    return None


@pytest.mark.parametrize("head,text", [
    (struct.pack(">I", 4), "bad packet length"),
    (struct.pack(">I", 262145), "bad packet length"),
    (struct.pack(">I", 13), "packet length not a multiple of the block size"),
])
def test_hostile_length_field_gets_the_exact_disconnect(qm, head, text):
    qm.start()
    with socket.create_connection(("127.0.0.1", qm.port), timeout=10) as s:
        s.sendall(b"SSH-2.0-raw\r\n" + head)
        data = _read_version_and_packet(s)
    assert _disconnect_in(data) == (DISCONNECT_PROTOCOL_ERROR, text)
    qm.wait_log(r"^close 127\.0\.0\.1 user=-: %s$" % text)


# ---------------------------------------------------------------- timers

def test_login_grace_time(qm):
    assert qm.set_limits(16, 600, 2) == 0
    qm.start()
    mark = qm.log_mark()
    started = time.time()
    t = _paramiko_transport(qm)
    try:
        qm.wait_log(r"^disconnect 127\.0\.0\.1 user=- reason=11: login grace time exceeded$", since=mark)
        assert time.time() - started >= 1.9
        deadline = time.time() + 5
        while t.is_active() and time.time() < deadline:
            time.sleep(0.05)
        assert not t.is_active()
    finally:
        t.close()


IDLE_S = 5


def test_idle_timeout_counts_use_not_keepalives(qm):
    qm.set_guest(True)  # no password derivation: the logins take no time
    events = qm.echo_subsystem()
    qm.start()
    mark = qm.log_mark()
    idle = _paramiko_transport(qm)
    alive = _paramiko_transport(qm)
    working = _paramiko_transport(qm)
    try:
        for t in (idle, alive, working):
            t.auth_none("guest")
            assert t.is_authenticated()
        ch = working.open_session()
        ch.invoke_subsystem("echo")
        # Shortened once all are in: a new limit applies from the next tick.
        # Every 0.25 s against 5 s: the keepalive client sends IGNORE and
        # keepalive@openssh.com, which hold nothing; the working one sends
        # channel data, which does, and keeps on until past the limit.
        assert qm.set_limits(16, IDLE_S, 0) == 0
        started = time.time()
        cuts = []
        while time.time() - started < 60:
            alive.send_ignore(8)
            alive.global_request("keepalive@openssh.com", wait=False)
            ch.sendall(b"x")
            time.sleep(0.25)
            cuts = [x for x in qm.log_since(mark) if x.startswith("disconnect") and x.endswith("idle timeout")]
            if len(cuts) >= 2 and time.time() - started >= IDLE_S + 2:
                break
        assert cuts == ["disconnect 127.0.0.1 user=guest reason=11: idle timeout"] * 2
        deadline = time.time() + 10
        while (idle.is_active() or alive.is_active()) and time.time() < deadline:
            ch.sendall(b"x")
            time.sleep(0.05)
        assert not idle.is_active()
        assert not alive.is_active()
        assert working.is_active()
        assert len(events) > 0
    finally:
        idle.close()
        alive.close()
        working.close()
