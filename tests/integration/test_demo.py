"""The demo host as a user meets it: started with no server flags, it answers
a raw TCP client with its identification line, serves its subsystems and
runs only the allowed programs in its sample root, from the OpenSSH client;
it refuses bad flags naming them, and finds the invoking user without $USER."""
import hashlib
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile

import pytest

from conftest import lib_path


def demo_exe():
    exe = os.path.join(os.path.dirname(lib_path()), "quelmo-demo")
    if not os.path.exists(exe):
        pytest.skip("demo host not built at %s" % exe)
    return exe


def start_demo(client_keys, env, login, args=()):
    """Starts the demo in a scratch HOME holding the client's public key, reads
    its start text, and returns what the tests need; env replaces os.environ."""
    exe = demo_exe()
    work = tempfile.mkdtemp(prefix="quelmo-demo-test-")
    priv, _ = client_keys["ed25519"]
    env = dict(env, HOME=work)
    os.makedirs(os.path.join(work, ".ssh"))
    shutil.copy(priv + ".pub", os.path.join(work, ".ssh", "id_ed25519.pub"))
    # --port 0 only because the machine is shared; everything else is the default.
    p = subprocess.Popen([exe, "--port", "0"] + list(args), cwd=work, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    info = {"proc": p, "work": work, "key": priv, "out": []}
    for _ in range(30):
        line = p.stdout.readline()
        info["out"].append(line)
        if " port " in line and "port" not in info:
            info["port"] = int(line.split()[-1])
        if line.startswith("known_hosts line:"):
            info["known"] = line.split(":", 1)[1].strip()
        if line.startswith("stop with Ctrl-C"):
            break
    assert "port" in info and "known" in info, info["out"]
    kh = os.path.join(work, "known_hosts")
    with open(kh, "w") as f:
        f.write(info["known"] + "\n")
    info["ssh"] = ["ssh", "-F", "/dev/null", "-p", str(info["port"]), "-i", priv, "-o", "IdentitiesOnly=yes",
                   "-o", "UserKnownHostsFile=" + kh, "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes",
                   "-o", "LogLevel=ERROR", login + "@127.0.0.1"]
    return info


def stop_demo(info):
    p = info["proc"]
    p.send_signal(signal.SIGINT)
    try:
        p.wait(15)
    finally:
        if p.poll() is None:
            p.kill()
        shutil.rmtree(info["work"], ignore_errors=True)


@pytest.fixture
def demo(client_keys):
    info = start_demo(client_keys, dict(os.environ, USER="demo"), "demo")
    yield info
    stop_demo(info)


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
    # The program gets the checked file as an inherited descriptor.
    (["sha256sum", "share/notes/todo.txt"], 0, b"  /proc/self/fd/3\n"),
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


def test_sftp_and_scp_into_the_sample_root(demo, tmp_path):
    """As the README shows: scp FILE to /share/, sftp in, and the upload is the
    sample root's, so the allowed programs see it too."""
    if not any(l.startswith("      sftp -P") for l in demo["out"]):
        pytest.skip("demo built without the SFTP companion")
    opts = demo["ssh"][1:-1]
    opts[opts.index("-p")] = "-P"
    up = tmp_path / "up.bin"
    data = os.urandom(200000)
    up.write_bytes(data)
    r = subprocess.run(["scp"] + opts + [str(up), "demo@127.0.0.1:/share/"], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    with open(os.path.join(demo["work"], "quelmo-demo-data", "share", "up.bin"), "rb") as f:
        assert f.read() == data
    batch = tmp_path / "batch"
    batch.write_text("ls /\nls /share\nget /share/hello.txt %s\n" % (tmp_path / "hello.txt"))
    r = subprocess.run(["sftp"] + opts + ["-b", str(batch), "demo@127.0.0.1"], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert b"/share" in r.stdout and b"up.bin" in r.stdout and b"hello.txt" in r.stdout
    assert (tmp_path / "hello.txt").read_bytes().startswith(b"Hello from quelmo.")
    r = run(demo, "sha256sum", "share/up.bin")
    assert r.returncode == 0 and hashlib.sha256(data).hexdigest().encode() in r.stdout
    p = demo["proc"]
    p.send_signal(signal.SIGTERM)
    assert p.wait(15) == 0
    err = p.stderr.read()
    assert "quelmo_sftp: sftp open user=demo path=/share/up.bin flags=0xa" in err, err


def test_stops_cleanly_on_sigterm(demo):
    p = demo["proc"]
    p.send_signal(signal.SIGTERM)
    assert p.wait(15) == 0
    err = p.stderr.read()
    assert "quelmo: stopped" in err


def test_start_text_says_what_is_served_and_who_can_log_in(demo, client_keys):
    out = "".join(demo["out"])
    assert "serves commands and subsystems only: there is no shell" in out
    assert "authorized 1 key(s) of ~/.ssh/*.pub for user 'demo'" in out
    assert "nobody can log in" not in out
    # Without the default user nobody can log in: the start text names the flags.
    info = start_demo(client_keys, dict(os.environ, USER="demo"), "demo", ["--no-default-user"])
    try:
        line = [l for l in info["out"] if l.startswith("nobody can log in")]
        assert line and "--user NAME" in line[0] and "--guest" in line[0], info["out"]
    finally:
        stop_demo(info)


def test_without_user_and_logname_the_real_user_logs_in(client_keys):
    # A root shell in a container often has neither variable.
    env = {k: v for k, v in os.environ.items() if k not in ("USER", "LOGNAME")}
    me = pwd.getpwuid(os.getuid()).pw_name
    info = start_demo(client_keys, env, me)
    try:
        assert any(("for user '%s'" % me) in l for l in info["out"]), info["out"]
        r = run(info, "-s", "echo", data=b"no $USER\n")
        assert (r.returncode, r.stdout) == (0, b"no $USER\n"), r.stderr
    finally:
        stop_demo(info)


@pytest.mark.parametrize("args,status,want", [
    (["--port", "4294969518"], 2, "quelmo-demo: --port 4294969518: out of range (0 to 65535)"),
    (["--port", "-1"], 2, "quelmo-demo: --port -1: out of range (0 to 65535)"),
    (["--port", "22x"], 2, "quelmo-demo: --port 22x: not a number"),
    (["--port", ""], 2, "quelmo-demo: --port needs a value"),
    (["--port"], 2, "quelmo-demo: --port needs a value"),
    (["--max-conns", "0"], 2, "quelmo-demo: --max-conns 0: out of range (1 to 1024)"),
    (["--max-conns", "1025"], 2, "quelmo-demo: --max-conns 1025: out of range (1 to 1024)"),
    (["--idle-timeout", "ten"], 2, "quelmo-demo: --idle-timeout ten: not a number"),
    (["--login-grace", "99999999999"], 2, "quelmo-demo: --login-grace 99999999999: out of range"),
    (["--rekey-bytes", "100"], 2, "quelmo-demo: --rekey-bytes 100: out of range (0, or 16384 to"),
    (["--rekey-seconds", "-5"], 2, "quelmo-demo: --rekey-seconds -5: out of range"),
    (["--exec-timeout", "99"], 2, "quelmo-demo: --exec-timeout 99: out of range (100 to 3600000)"),
    (["--exec-cap", "0"], 2, "quelmo-demo: --exec-cap 0: out of range (1 to 268435456)"),
    (["--root", "docs"], 2, "quelmo-demo: --root docs: wants NAME=PATH"),
    (["--allow-cidr", "10.0.0.0/99"], 2, "(--allow-cidr 10.0.0.0/99)"),
    (["--bogus"], 2, "quelmo-demo: unknown option --bogus"),
    (["--listen", "1.2.3.999", "--port", "0"], 1,
     "quelmo-demo: start: bind address must be a numeric IP (--listen 1.2.3.999 --port 0"),
])
def test_bad_flags_are_refused_naming_the_flag(args, status, want):
    work = tempfile.mkdtemp(prefix="quelmo-demo-flags-")
    try:
        r = subprocess.run([demo_exe(), "--quiet"] + args, cwd=work, capture_output=True, text=True,
                           timeout=30, env=dict(os.environ, HOME=work))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    assert r.returncode == status, (r.stdout, r.stderr)
    first = r.stderr.splitlines()[0]
    assert want in first, r.stderr
    assert first.count("quelmo-demo:") == 1 and "start: start:" not in first, first
    assert "listening" not in r.stdout


def test_help_goes_to_stdout_and_succeeds():
    r = subprocess.run([demo_exe(), "--help"], capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.startswith("usage: quelmo-demo")
    assert "there is no" in r.stdout and "--max-conns" in r.stdout
