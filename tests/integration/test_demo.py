"""The demo host as a user meets it: started with no server flags, it answers
a raw TCP client with its identification line, serves its subsystems and
runs only the allowed programs in its sample root, from the OpenSSH client."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile

import pytest

from conftest import lib_path


@pytest.fixture
def demo(client_keys):
    exe = os.path.join(os.path.dirname(lib_path()), "quelmo-demo")
    if not os.path.exists(exe):
        pytest.skip("demo host not built at %s" % exe)
    work = tempfile.mkdtemp(prefix="quelmo-demo-test-")
    priv, _ = client_keys["ed25519"]
    # --port 0 only because the machine is shared; everything else is the default.
    env = dict(os.environ, HOME=work, USER="demo")
    os.makedirs(os.path.join(work, ".ssh"))
    shutil.copy(priv + ".pub", os.path.join(work, ".ssh", "id_ed25519.pub"))
    p = subprocess.Popen([exe, "--port", "0"], cwd=work, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    info = {"proc": p, "work": work, "key": priv, "out": []}
    for _ in range(30):
        line = p.stdout.readline()
        info["out"].append(line)
        if " port " in line and "port" not in info:
            info["port"] = int(line.split()[-1])
        if line.startswith("known_hosts line:"):
            info["known"] = line.split(":", 1)[1].strip()
            break
    assert "port" in info and "known" in info, info["out"]
    kh = os.path.join(work, "known_hosts")
    with open(kh, "w") as f:
        f.write(info["known"] + "\n")
    info["ssh"] = ["ssh", "-F", "/dev/null", "-p", str(info["port"]), "-i", priv, "-o", "IdentitiesOnly=yes",
                   "-o", "UserKnownHostsFile=" + kh, "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes",
                   "-o", "LogLevel=ERROR", "demo@127.0.0.1"]
    yield info
    p.send_signal(signal.SIGINT)
    try:
        p.wait(15)
    finally:
        if p.poll() is None:
            p.kill()
        shutil.rmtree(work, ignore_errors=True)


def test_raw_client_gets_identification_and_fingerprint_is_printed(demo):
    s = socket.create_connection(("127.0.0.1", demo["port"]), 5)
    s.settimeout(5)
    got = b""
    while not got.endswith(b"\r\n") and len(got) < 64:
        got += s.recv(1)
    s.close()
    assert got == b"SSH-2.0-quelmo_1.0\r\n"
    assert any(l.startswith("host key SHA256:") for l in demo["out"])
    assert os.path.exists(os.path.join(demo["work"], "quelmo-demo-data", "hostkey_ed25519"))


def run(demo, *remote, data=b""):
    return subprocess.run(demo["ssh"] + list(remote), input=data, capture_output=True, timeout=30)


def test_subsystems(demo):
    r = run(demo, "-s", "echo", data=b"hello demo\n")
    assert (r.returncode, r.stdout) == (0, b"hello demo\n")
    r = run(demo, "-s", "wc", data=b"a\nbb\nccc\n")
    assert (r.returncode, r.stdout) == (0, b"bytes=9 lines=3\n")


@pytest.mark.parametrize("cmd,status,want", [
    (["ls", "share"], 0, b"hello.txt"),
    (["cat", "share/hello.txt"], 0, b"Hello from quelmo."),
    (["sha256sum", "share/notes/todo.txt"], 0, b"/share/notes/todo.txt"),
    (["wc", "-l", "share/hello.txt"], 0, b"2 "),
    (["cat", "/etc/passwd"], 126, b"quelmo: exec refused: argument 1: absolute path"),
    (["cat", "share/../../hostkey_ed25519"], 126, b"quelmo: exec refused: argument 1: '..' in path refused"),
    (["rm", "share/hello.txt"], 126, b"quelmo: exec refused: 'rm' is not on the allow-list"),
    (["ls;id"], 126, b"quelmo: exec refused:"),
])
def test_programs_in_the_sample_root(demo, cmd, status, want):
    r = run(demo, *cmd)
    assert r.returncode == status, r.stderr
    assert want in (r.stdout if status == 0 else r.stderr), (r.stdout, r.stderr)
    assert os.path.exists(os.path.join(demo["work"], "quelmo-demo-data", "share", "hello.txt"))


def test_stops_cleanly_on_sigterm(demo):
    p = demo["proc"]
    p.send_signal(signal.SIGTERM)
    assert p.wait(15) == 0
    err = p.stderr.read()
    assert "quelmo: stopped" in err
