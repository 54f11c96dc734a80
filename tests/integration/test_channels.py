"""Session channels and host subsystems with real clients: echo byte for
byte, the end sequence, exit statuses, flow control on large streams (also
across rekeys), refused requests and channel types, the channel limit, and
close callbacks when connections or the server go away.

Logins use the guest login (no key derivation), so the tests stay quick.
"""
import asyncio
import hashlib
import random
import socket
import struct
import subprocess
import threading
import time

import paramiko
import pytest

from conftest import ssh_base
from ssh_names import OPEN_ADMINISTRATIVELY_PROHIBITED, OPEN_RESOURCE_SHORTAGE

MiB = 1 << 20


def wait_until(cond, timeout=10, what="condition"):
    deadline = time.time() + timeout
    while not cond():
        if time.time() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def guest_start(qm, **kw):
    qm.set_guest(True)
    qm.start(**kw)


def ssh_guest(qm, *opts):
    """ssh to the guest login; the caller appends "-s", name or a command."""
    cmd = ssh_base(qm, "guest", *opts)
    return cmd[:-1], cmd[-1]


def run_ssh_subsystem(qm, name, data, *opts, timeout=60):
    head, host = ssh_guest(qm, *opts)
    return subprocess.run(head + ["-s", host, name], input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)


def guest_transport(qm):
    t = paramiko.Transport(socket.create_connection(("127.0.0.1", qm.port), timeout=10))
    t.start_client(timeout=10)
    t.auth_none("guest")
    assert t.is_authenticated()
    return t


def record_open_failures(t):
    """Keeps (reason, description) of every CHANNEL_OPEN_FAILURE, which
    paramiko itself replaces by its own text."""
    seen = []
    orig = paramiko.Transport._parse_channel_open_failure

    def watched(self, m):
        pos = m.packet.tell()
        m.get_int()
        seen.append((m.get_int(), m.get_text()))
        m.packet.seek(pos)
        return orig(self, m)

    t._handler_table = dict(t._handler_table)
    t._handler_table[paramiko.common.MSG_CHANNEL_OPEN_FAILURE] = watched
    return seen


def recv_all(ch, timeout=30):
    out = bytearray()
    deadline = time.time() + timeout
    while time.time() < deadline:
        b = ch.recv(65536)
        if not b:
            return bytes(out)
        out += b
    raise AssertionError("no EOF within %ss" % timeout)


def chunk(i):
    """Deterministic, distinct 1 MiB pieces: reordering changes the digest."""
    return random.Random(i).randbytes(MiB)


# ---- echo byte for byte and the end sequence ----

def test_openssh_echo_byte_for_byte(qm):
    events = qm.echo_subsystem()
    guest_start(qm)
    data = bytes(range(256)) * 16 + chunk(1) * 3 + b"\r\n\x00\xff"
    r = run_ssh_subsystem(qm, "echo", data)
    assert r.returncode == 0, r.stderr
    assert r.stdout == data
    wait_until(lambda: len(events) == 3, what="close callback")
    assert [e[0] for e in events] == ["open", "eof", "close"]
    qm.wait_log(r"^subsystem 127\.0\.0\.1 user=guest name=echo$")


def test_paramiko_echo_end_sequence(qm):
    events = qm.echo_subsystem()
    guest_start(qm)
    t = guest_transport(qm)
    try:
        ch = t.open_session()
        ch.invoke_subsystem("echo")
        ch.sendall(b"hello through paramiko")
        ch.shutdown_write()  # EOF: the host's end-of-input call closes with status 0
        assert recv_all(ch) == b"hello through paramiko"
        assert ch.recv_exit_status() == 0
        assert ch.eof_received
        wait_until(lambda: ch.closed, what="server CLOSE")
        assert [e[0] for e in events[:2]] == ["open", "eof"]
        ch.close()
        wait_until(lambda: len(events) == 3, what="close callback")
        assert events[2][0] == "close"
        # The connection carries on: a second channel works.
        ch2 = t.open_session()
        ch2.invoke_subsystem("echo")
        ch2.sendall(b"again")
        assert ch2.recv(5) == b"again"
    finally:
        t.close()


def test_asyncssh_subsystem(qm):
    asyncssh = pytest.importorskip("asyncssh")
    qm.echo_subsystem()
    guest_start(qm)

    async def go():
        async with asyncssh.connect("127.0.0.1", qm.port, username="guest",
                                    known_hosts=qm.known_hosts(), client_keys=None,
                                    password=None) as conn:
            r = await conn.run(subsystem="echo", input="asyncssh line\n" * 100, timeout=30)
            return r.stdout, r.exit_status
    out, status = asyncio.run(asyncio.wait_for(go(), 60))
    assert out == "asyncssh line\n" * 100
    assert status == 0


def _register_counter(qm, name, close_status, data_result=0):
    """A host service that counts its input and answers at end of input."""
    st = {"calls": 0, "bytes": 0, "closes": 0}
    chans = {}

    def on_open(user, ch, _p):
        ctx = qm.new_ctx(ch)
        chans[ctx] = ch
        return ctx

    def on_data(ctx, data, n, _p):
        if n == 0:
            qm.write(chans[ctx], b"n=%d\n" % st["bytes"])
            qm.close_channel(chans[ctx], close_status)
            return 0
        st["calls"] += 1
        st["bytes"] += n
        return data_result

    def on_close(ctx, _p):
        st["closes"] += 1

    assert qm.register_subsystem(name, on_open, on_data, on_close) == 0
    return st


def test_exit_status_from_channel_close_reaches_ssh(qm):
    _register_counter(qm, "count", 7)
    guest_start(qm)
    r = run_ssh_subsystem(qm, "count", b"x" * 1000)
    assert r.returncode == 7, r.stderr
    assert r.stdout == b"n=1000\n"


def test_negative_data_result_ends_channel_with_status_zero(qm):
    st = _register_counter(qm, "once", 9, data_result=-1)
    guest_start(qm)
    t = guest_transport(qm)
    try:
        ch = t.open_session()
        ch.invoke_subsystem("once")
        ch.sendall(b"first")
        assert ch.recv_exit_status() == 0  # not 9: end of input never came
        assert recv_all(ch) == b""
        ch.close()
        wait_until(lambda: st["closes"] == 1, what="close callback")
    finally:
        t.close()
    assert st["calls"] == 1


# ---- large streams and flow control ----

def _stream_through_ssh(qm, total_mib, *opts):
    head, host = ssh_guest(qm, *opts)
    p = subprocess.Popen(head + ["-s", host, "echo"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    sent = hashlib.sha256()

    def feed():
        try:
            for i in range(total_mib):
                c = chunk(i)
                sent.update(c)
                p.stdin.write(c)
        finally:
            p.stdin.close()

    w = threading.Thread(target=feed)
    w.start()
    got = hashlib.sha256()
    n = 0
    while True:
        b = p.stdout.read(MiB)
        if not b:
            break
        got.update(b)
        n += len(b)
    w.join(60)
    rc = p.wait(60)
    err = p.stderr.read()
    return n, sent.hexdigest(), got.hexdigest(), rc, err


def test_openssh_256mib_echo_across_rekeys(qm):
    qm.echo_subsystem()
    assert qm.set_rekey_limits(MiB, 0) == 0
    guest_start(qm)
    n, h_sent, h_got, rc, err = _stream_through_ssh(qm, 256)
    assert rc == 0, err
    assert n == 256 * MiB
    assert h_got == h_sent
    rekeys = [l for l in qm.log() if l.startswith("rekey 127.0.0.1 (bytes=")]
    assert len(rekeys) >= 10, rekeys[:5]


def test_paramiko_small_window_32mib(qm):
    """The server never sends beyond the client's window or maximum packet.
    32 MiB through a 64 KiB window is 512 window refills and 8,192 full
    packets: every limit is met thousands of times, and paramiko in Python
    still moves it in seconds under a sanitizer on a busy machine (256 MiB
    took over 300 s there)."""
    qm.echo_subsystem()
    guest_start(qm)
    window, max_packet = 65536, 4096
    t = guest_transport(qm)
    try:
        ch = t.open_session(window_size=window, max_packet_size=max_packet)
        acct = {"recv": 0, "granted": 0, "largest": 0, "overrun": 0}
        check = ch._check_add_window

        def watched_feed(chan, m):
            # Peek at the data string, then let paramiko read it as usual.
            if chan is ch:
                pos = m.packet.tell()
                n = len(m.get_binary())
                m.packet.seek(pos)
                acct["recv"] += n
                acct["largest"] = max(acct["largest"], n)
                if acct["recv"] > window + acct["granted"]:
                    acct["overrun"] += 1
            return paramiko.Channel._feed(chan, m)

        def watched_check(nbytes):
            out = check(nbytes)
            acct["granted"] += out
            return out

        t._channel_handler_table = dict(t._channel_handler_table)
        t._channel_handler_table[paramiko.common.MSG_CHANNEL_DATA] = watched_feed
        ch._check_add_window = watched_check
        ch.invoke_subsystem("echo")
        ch.settimeout(60)  # a stalled server fails the test here, not the whole run
        total = 32
        sent = hashlib.sha256()
        progress = {"sent": 0}

        def writer():
            for i in range(total):
                c = chunk(i)
                sent.update(c)
                # A few MiB in flight at most: the echo host cannot push back.
                while progress["sent"] - acct["recv"] > 4 * MiB:
                    time.sleep(0.001)
                ch.sendall(c)
                progress["sent"] += len(c)
            ch.shutdown_write()

        w = threading.Thread(target=writer)
        w.start()
        got = hashlib.sha256()
        n = 0
        deadline = time.time() + 200
        while time.time() < deadline:
            b = ch.recv(MiB)
            if not b:
                break
            got.update(b)
            n += len(b)
        w.join(30)
        assert ch.recv_exit_status() == 0
    finally:
        t.close()
    assert n == total * MiB
    assert got.hexdigest() == sent.hexdigest()
    assert acct["largest"] <= max_packet
    assert acct["overrun"] == 0


# ---- refusals ----

def test_paramiko_refused_requests_connection_carries_on(qm):
    qm.echo_subsystem()
    guest_start(qm)
    t = guest_transport(qm)
    failures = record_open_failures(t)
    try:
        # paramiko closes a channel whose request failed, so each gets its own.
        with pytest.raises(paramiko.SSHException):
            t.open_session().get_pty()
        with pytest.raises(paramiko.SSHException):
            t.open_session().invoke_shell()
        with pytest.raises(paramiko.SSHException):
            t.open_session().request_x11(single_connection=True)
        ch = t.open_session()
        ch.set_environment_variable("LANG", "C")  # no reply asked for
        with pytest.raises(paramiko.SSHException):
            t.request_port_forward("127.0.0.1", 0)
        with pytest.raises(paramiko.ChannelException) as e:
            t.open_channel("direct-tcpip", ("127.0.0.1", 22), ("127.0.0.1", 5555))
        assert e.value.code == OPEN_ADMINISTRATIVELY_PROHIBITED
        assert failures == [(OPEN_ADMINISTRATIVELY_PROHIBITED, "only session channels are supported")]
        # The channel that saw refusals without replies still takes a subsystem.
        ch.invoke_subsystem("echo")
        ch.sendall(b"still here")
        assert ch.recv(10) == b"still here"
    finally:
        t.close()
    log = qm.log()
    for typ in ("pty-req", "env", "shell", "x11-req"):
        assert "channel request refused 127.0.0.1 user=guest type=%s" % typ in log, log
    assert "global request refused 127.0.0.1 user=guest name=tcpip-forward" in log
    assert "channel open refused 127.0.0.1 user=guest type=direct-tcpip" in log


def test_openssh_pty_refused(qm):
    qm.echo_subsystem()
    guest_start(qm)
    # A forced terminal is fatal to OpenSSH itself once we refuse it.
    r = run_ssh_subsystem(qm, "echo", b"tty?\n", "-tt")
    assert b"PTY allocation request failed" in r.stderr
    qm.wait_log(r"^channel request refused 127\.0\.0\.1 user=guest type=pty-req$")


def test_openssh_env_refused_subsystem_still_runs(qm):
    qm.echo_subsystem()
    guest_start(qm)
    r = run_ssh_subsystem(qm, "echo", b"env?\n", "-o", "SetEnv=FOO=bar")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"env?\n"
    qm.wait_log(r"^channel request refused 127\.0\.0\.1 user=guest type=env$")


def test_openssh_shell_refused(qm):
    guest_start(qm)
    head, host = ssh_guest(qm)
    r = subprocess.run(head + [host], input=b"", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=30)
    assert r.returncode != 0
    qm.wait_log(r"^channel request refused 127\.0\.0\.1 user=guest type=shell$")


def _free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def _with_forwarding_ssh(qm, flag, poke):
    """Runs `ssh -N` with a local forwarding flag and pokes the local port."""
    lport = _free_port()
    head, host = ssh_guest(qm, flag, flag_arg(flag, lport), "-N", "-o", "ExitOnForwardFailure=yes")
    p = subprocess.Popen(head + [host], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    try:
        qm.wait_log(r"^auth ok 127\.0\.0\.1 user=guest method=none$")
        deadline = time.time() + 10
        while True:
            try:
                s = socket.create_connection(("127.0.0.1", lport), timeout=5)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        with s:
            poke(s)
            s.settimeout(10)
            try:
                while s.recv(4096):
                    pass
            except (ConnectionResetError, socket.timeout):
                pass
        qm.wait_log(r"^channel open refused 127\.0\.0\.1 user=guest type=direct-tcpip$")
        assert p.poll() is None  # the connection carries on
    finally:
        p.kill()  # SIGTERM is not always acted on promptly by an idle ssh -N
        p.wait(10)


def flag_arg(flag, lport):
    return "%d:127.0.0.1:9" % lport if flag == "-L" else str(lport)


def test_openssh_local_forward_refused(qm):
    guest_start(qm)
    _with_forwarding_ssh(qm, "-L", lambda s: s.sendall(b"x"))


def test_openssh_dynamic_forward_refused(qm):
    guest_start(qm)

    def socks5(s):
        s.sendall(b"\x05\x01\x00")
        assert s.recv(2) == b"\x05\x00"
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", 9))

    _with_forwarding_ssh(qm, "-D", socks5)


# ---- channel table ----

def test_nine_channels_ninth_refused_slot_reused(qm):
    qm.echo_subsystem()
    guest_start(qm)
    t = guest_transport(qm)
    failures = record_open_failures(t)
    try:
        chans = [t.open_session() for _ in range(8)]
        assert sorted(c.remote_chanid for c in chans) == list(range(8))
        with pytest.raises(paramiko.ChannelException) as e:
            t.open_session()
        assert e.value.code == OPEN_RESOURCE_SHORTAGE
        assert failures == [(OPEN_RESOURCE_SHORTAGE, "too many channels")]
        victim = [c for c in chans if c.remote_chanid == 3][0]
        victim.close()
        wait_until(lambda: victim.closed, what="close of channel 3")
        again = None
        deadline = time.time() + 10
        while again is None:
            try:
                again = t.open_session()
            except paramiko.ChannelException:
                # Our CLOSE may still be on its way; the slot frees when it lands.
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        assert again.remote_chanid == 3
        again.invoke_subsystem("echo")
        again.sendall(b"slot 3")
        assert again.recv(6) == b"slot 3"
    finally:
        t.close()
    assert not any(l.startswith("channel open refused") for l in qm.log())


# ---- close callbacks when connections and the server go away ----

def test_tcp_drop_calls_close_exactly_once(qm):
    events = qm.echo_subsystem()
    guest_start(qm)
    t = guest_transport(qm)
    ch = t.open_session()
    ch.invoke_subsystem("echo")
    ch.sendall(b"abc")
    assert ch.recv(3) == b"abc"
    t.sock.shutdown(socket.SHUT_RDWR)  # no DISCONNECT, no channel CLOSE
    t.close()
    wait_until(lambda: any(e[0] == "close" for e in events), what="close callback")
    qm.wait_sessions(0)
    assert [e[0] for e in events] == ["open", "close"]
    assert all(s["closed"] <= 1 for s in qm.sessions.values())


def test_stop_calls_every_close_callback(qm):
    events = qm.echo_subsystem()
    guest_start(qm)
    transports = [guest_transport(qm) for _ in range(2)]
    chans = []  # paramiko closes channels it no longer references
    try:
        for t in transports:
            for _ in range(2):
                chans.append(t.open_session())
                chans[-1].invoke_subsystem("echo")
        wait_until(lambda: len(events) == 4, what="four opens")
        assert qm.lib.quelmo_session_count() == 2
        qm.stop()
        assert qm.lib.quelmo_session_count() == 0
        closes = [e for e in events if e[0] == "close"]
        assert len(closes) == 4
        assert sorted(c[1] for c in closes) == sorted(e[1] for e in events if e[0] == "open")
    finally:
        for t in transports:
            t.close()


def test_unregister_while_running_refused(qm):
    qm.echo_subsystem()
    guest_start(qm)
    assert qm.lib.quelmo_unregister_subsystem(b"echo") == -2
    assert qm.last_error() == "unregister_subsystem: stop the server first"
    r = run_ssh_subsystem(qm, "echo", b"still registered")
    assert r.stdout == b"still registered"
    qm.stop()
    assert qm.lib.quelmo_unregister_subsystem(b"echo") == 0
    assert qm.lib.quelmo_unregister_subsystem(b"echo") == -6


def test_unknown_subsystem_refused(qm):
    guest_start(qm)
    r = run_ssh_subsystem(qm, "nope", b"")
    assert r.returncode != 0
    qm.wait_log(r"^subsystem refused 127\.0\.0\.1 user=guest name=nope \(not registered\)$")
