"""Rights the host takes away and a stop that arrives during an
authentication back-off, with paramiko as the client.

Tests that make counted failures connect from their own loopback source
address (127.0.9.x): the per-address failure table lives as long as the
library.
"""
import itertools
import re
import time

import paramiko
import pytest

from test_auth import _raw_userauth, transport

_SRC = itertools.count(10)
PW = "bob-pw-1"


def fresh_source():
    return "127.0.9.%d" % next(_SRC)


def run(t, cmd):
    """Output and exit status of one program on a new session channel."""
    ch = t.open_session(timeout=10)
    ch.settimeout(10)
    ch.exec_command(cmd)
    out = b""
    while True:
        d = ch.recv(65536)
        if not d:
            break
        out += d
    return out, ch.recv_exit_status()


def readd(qm):
    qm.remove_user("bob")
    qm.add_user_password("bob", PW)


def guest_off_and_on(qm):
    qm.set_guest(False)
    qm.set_guest(True)


# The login, what the host does, and the reason the connection ends with.
REVOCATIONS = [
    ("bob", lambda qm: qm.remove_user("bob"), "user removed"),
    ("bob", lambda qm: qm.lib.quelmo_clear_users(), "user removed"),
    ("bob", readd, "user removed"),  # the same name again is a new account
    ("guest", lambda qm: qm.set_guest(False), "guest login disabled"),
    ("guest", guest_off_and_on, "guest login disabled"),
]


@pytest.mark.parametrize("login,take_away,reason", REVOCATIONS,
                         ids=["removed", "cleared", "re-added", "guest-off", "guest-off-on"])
def test_rights_taken_away_end_the_session(qm, tmp_path, login, take_away, reason):
    root = tmp_path / "share"
    root.mkdir()
    (root / "f.txt").write_text("data\n")
    assert qm.add_root("r", str(root)) == 0
    qm.exec_enable(True)
    assert qm.exec_allow("*", "/bin/cat", "@path") == 0
    assert qm.add_user_password("bob", PW) == 0
    qm.set_guest(True)
    qm.start()
    t = transport(qm)
    try:
        if login == "guest":
            t.auth_none("guest")
        else:
            t.auth_password("bob", PW)
        assert run(t, "cat r/f.txt") == (b"data\n", 0)
        mark = qm.log_mark()
        take_away(qm)
        # Refused whether the tick or the request itself notices first.
        with pytest.raises((paramiko.SSHException, EOFError, OSError)):
            run(t, "cat r/f.txt")
    finally:
        t.close()
    user = re.escape(login)
    qm.wait_log(r"^disconnect 127\.0\.0\.1 user=%s reason=11: %s$" % (user, reason), since=mark)
    qm.wait_log(r"^close 127\.0\.0\.1 user=%s: %s$" % (user, reason), since=mark)
    assert not [l for l in qm.log_since(mark) if l.startswith("exec start")]


def test_other_users_keep_their_sessions(qm):
    """Removing one account ends none of another account's connections."""
    assert qm.add_user_password("bob", PW) == 0
    assert qm.add_user_password("eve", "eve-pw-1") == 0
    qm.echo_subsystem()
    qm.start()
    t = transport(qm)
    try:
        t.auth_password("bob", PW)
        assert qm.remove_user("eve") == 0
        ch = t.open_session(timeout=10)
        ch.settimeout(10)
        ch.invoke_subsystem("echo")
        ch.sendall(b"still here")
        got = b""
        while len(got) < 10:
            d = ch.recv(100)
            if not d:
                break
            got += d
        assert got == b"still here"
        ch.close()
    finally:
        t.close()
    assert not [l for l in qm.log() if l.startswith("disconnect") and "user=bob" in l]


def test_stop_during_backoff(qm):
    """Five password requests sent at once, the last one right: the stop
    arrives while the answer to a failure waits out its back-off. The
    connection ends at once, and the right password is never looked at."""
    assert qm.add_user_password("kim", "kim-right") == 0
    qm.start()
    src = fresh_source()
    t = transport(qm, src)
    try:
        with pytest.raises(paramiko.BadAuthenticationType):
            t.auth_none("kim")  # also completes the service request
        for pw in ["wrong-1", "wrong-2", "wrong-3", "wrong-4", "kim-right"]:
            _raw_userauth(t, "kim", [("string", "password"), ("boolean", False),
                                     ("string", pw)])
        # The second failure waits 100 ms, the third 200 ms, the fourth 400 ms.
        fail = "auth fail %s user=kim method=password" % src
        deadline = time.monotonic() + 60
        while len([l for l in qm.log() if l == fail]) < 2:
            assert time.monotonic() < deadline, qm.log()
            time.sleep(0.01)
        mark = qm.log_mark()
        assert qm.lib.quelmo_session_count() == 1, qm.log()
        qm.stop()
        assert qm.lib.quelmo_is_running() == 0
        assert qm.lib.quelmo_session_count() == 0
        after = qm.log_since(mark)
    finally:
        t.close()
    assert not [l for l in after if l.startswith("auth ok")], after
    esc = re.escape(src)
    assert [l for l in after if re.match(r"^close %s user=-: server shutting down$" % esc, l)], after
    assert after[-1] == "stopped"
