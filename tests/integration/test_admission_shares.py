"""How the connection slots are shared: silent strangers from one address
leave room for a real login from another, one user holds only part of the
slots, and a client that never sends its identification line loses its slot
long before the login grace. paramiko and OpenSSH are the clients."""
import socket
import subprocess

import paramiko
import pytest


def guest_transport(qm, user="guest", password=None):
    sock = socket.create_connection(("127.0.0.1", qm.port), timeout=10)
    t = paramiko.Transport(sock)
    t.start_client(timeout=15)
    if password is None:
        t.auth_none(user)
    else:
        t.auth_password(user, password)
    assert t.is_authenticated()
    return t


def silent_from(qm, src, n):
    """n TCP connections from src that read the greeting and send nothing."""
    socks = []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((src, 0))
        s.settimeout(10)
        s.connect(("127.0.0.1", qm.port))
        s.recv(64)
        socks.append(s)
    return socks


def test_silent_source_does_not_keep_a_real_user_out(qm):
    qm.set_guest(True)
    qm.start()
    mark = qm.log_mark()
    silent = silent_from(qm, "127.0.0.2", 16)
    try:
        qm.wait_log(r"^refused 127\.0\.0\.2: too many unauthenticated connections from this source$",
                    since=mark)
        assert qm.lib.quelmo_session_count() == 9
        # A real OpenSSH login from another address gets in at once.
        r = subprocess.run(
            ["ssh", "-F", "none", "-p", str(qm.port), "-o", "UserKnownHostsFile=/dev/null",
             "-o", "StrictHostKeyChecking=no", "-o", "BatchMode=yes",
             "-o", "PreferredAuthentications=none", "-o", "ConnectTimeout=10",
             "guest@127.0.0.1", "-s", "nosuch"],
            capture_output=True, timeout=30)
        assert not [x for x in qm.log_since(mark) if x.startswith("refused 127.0.0.1")]
        assert [x for x in qm.log_since(mark) if x.startswith("auth ok 127.0.0.1 user=guest")], \
            r.stderr
    finally:
        for s in silent:
            s.close()


def test_one_user_holds_at_most_its_part(qm):
    qm.set_guest(True)
    assert qm.add_user_password("alice", "pw") == 0
    qm.start()
    mark = qm.log_mark()
    held = []
    try:
        for _ in range(12):
            held.append(guest_transport(qm))
        with pytest.raises((paramiko.SSHException, EOFError, OSError, AssertionError)):
            held.append(guest_transport(qm))
        qm.wait_log(r"^disconnect 127\.0\.0\.1 user=- reason=12: too many connections for this user$",
                    since=mark)
        # Another user still has room.
        held.append(guest_transport(qm, "alice", "pw"))
    finally:
        for t in held:
            t.close()


def test_silent_client_loses_its_slot_before_the_grace(qm):
    assert qm.set_limits(16, 600, 60) == 0
    qm.start()
    mark = qm.log_mark()
    s = silent_from(qm, "127.0.0.3", 1)[0]
    try:
        # 10 s, well inside the 60 s grace (the wait leaves a loaded machine room).
        qm.wait_log(r"^disconnect 127\.0\.0\.3 user=- reason=11: no identification line in time$",
                    timeout=40, since=mark)
        s.settimeout(10)
        assert s.recv(64) == b""
    finally:
        s.close()
