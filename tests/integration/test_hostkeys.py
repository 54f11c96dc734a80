"""Host keys made by ssh-keygen (Ed25519, RSA 2048 and 4096 bits) serve a real
OpenSSH handshake under every host-key algorithm; the client checks them
against known_hosts lines taken from ssh-keygen's own .pub files."""
import os
import shutil
import subprocess
import tempfile

import pytest

from conftest import have

pytestmark = pytest.mark.skipif(not have("ssh") or not have("ssh-keygen"),
                                reason="OpenSSH client not installed")


@pytest.fixture(scope="module")
def keygen_keys():
    d = tempfile.mkdtemp(prefix="quelmo-hk-")
    out = {}
    for name, args in (("ed25519", ["-t", "ed25519"]), ("rsa2048", ["-t", "rsa", "-b", "2048"]),
                       ("rsa4096", ["-t", "rsa", "-b", "4096"])):
        p = os.path.join(d, name)
        subprocess.run(["ssh-keygen", "-q", "-N", "", "-C", "", "-f", p] + args,
                       check=True, stdout=subprocess.DEVNULL)
        out[name] = p
    yield out
    shutil.rmtree(d, ignore_errors=True)


def _known_hosts(qm, pubs):
    path = os.path.join(qm.tmpdir, "known_hosts_keygen")
    with open(path, "w") as f:
        for pub in pubs:
            with open(pub + ".pub") as g:
                kt, b64 = g.read().split()[:2]
            f.write("[127.0.0.1]:%d %s %s\n" % (qm.port, kt, b64))
    return path


def _handshake(qm, known_hosts, hostkey_alg):
    cmd = ["ssh", "-F", "/dev/null", "-v", "-p", str(qm.port),
           "-o", "UserKnownHostsFile=" + known_hosts, "-o", "StrictHostKeyChecking=yes",
           "-o", "BatchMode=yes", "-o", "ConnectTimeout=10",
           "-o", "HostKeyAlgorithms=" + hostkey_alg,
           "-o", "PubkeyAuthentication=no", "-o", "PasswordAuthentication=no",
           "-o", "KbdInteractiveAuthentication=no", "nobody@127.0.0.1", "true"]
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)


@pytest.mark.parametrize("rsa", ["rsa2048", "rsa4096"])
def test_keygen_host_keys_pass_openssh_host_checks(qm, keygen_keys, rsa):
    shutil.copy(keygen_keys["ed25519"], qm.hostkey_path)
    os.chmod(qm.hostkey_path, 0o600)
    qm.start(rsa=keygen_keys[rsa])
    known = _known_hosts(qm, [keygen_keys["ed25519"], keygen_keys[rsa]])
    fps = subprocess.run(["ssh-keygen", "-l", "-f", known], stdout=subprocess.PIPE, text=True).stdout
    assert qm.fingerprint() in fps and qm.fingerprint_rsa() in fps
    for alg in ("ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256"):
        r = _handshake(qm, known, alg)
        assert "kex: host key algorithm: %s" % alg in r.stderr, r.stderr[-1500:]
        assert "Host key verification failed" not in r.stderr
        assert "Authentications that can continue" in r.stderr, r.stderr[-1500:]


def test_wrong_known_host_is_refused(qm, keygen_keys):
    # The check above means something: a different key in known_hosts fails.
    qm.start()
    known = _known_hosts(qm, [keygen_keys["ed25519"]])
    r = _handshake(qm, known, "ssh-ed25519")
    assert r.returncode == 255
    assert "Host key verification failed" in r.stderr
