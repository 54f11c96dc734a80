"""Server lifecycle with real clients: stop ends authenticated sessions with
reason 11 in the logged order, a restart serves again with the same host key,
the connection limit, and sockets that must not leak into child programs.

Logins use the guest login (no key derivation), so the tests stay quick.
"""
import os
import re
import socket
import subprocess
import time

import paramiko
import pytest

from conftest import ssh_base


def index_of(found, regex, start=0):
    for i in range(start, len(found)):
        if re.search(regex, found[i]):
            return i
    raise AssertionError("no line matches %r in:\n%s" % (regex, "\n".join(found[-40:])))


def guest_client(qm):
    t = paramiko.Transport(("127.0.0.1", qm.port))
    t.connect()
    t.auth_none("guest")
    assert t.is_authenticated()
    return t


def test_stop_ends_authenticated_openssh_session(qm):
    qm.set_guest(True)
    events = qm.echo_subsystem()
    qm.start()
    cmd = ssh_base(qm, "guest", "-v") + ["-s", "echo"]
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        qm.wait_log(r"^subsystem 127\.0\.0\.1 user=guest name=echo$")
        assert [e[0] for e in events] == ["open"]
        qm.stop()
        # Ended, not left behind when the stop gave up waiting for it.
        assert qm.lib.quelmo_session_count() == 0
        _, err = p.communicate(timeout=20)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert re.search(rb"Received disconnect from 127\.0\.0\.1 port \d+:11: server shutting down", err), err
    assert p.returncode != 0
    found = qm.log()
    a = index_of(found, r"^disconnect 127\.0\.0\.1 user=guest reason=11: server shutting down$")
    b = index_of(found, r"^close 127\.0\.0\.1 user=guest: server shutting down$", a + 1)
    index_of(found, r"^stopped$", b + 1)
    assert [e[0] for e in events] == ["open", "close"]
    assert qm.lib.quelmo_session_count() == 0
    assert qm.lib.quelmo_is_running() == 0


def test_restart_serves_again_with_the_same_host_key(qm):
    qm.set_guest(True)
    qm.echo_subsystem()
    qm.start()
    fp = qm.fingerprint()
    first_port = qm.port
    qm.stop()
    assert qm.lib.quelmo_port() == 0
    assert qm.fingerprint() == fp
    qm.start()
    assert qm.fingerprint() == fp
    # known_hosts is rewritten for the new port; the key itself must be the old one.
    r = subprocess.run(ssh_base(qm, "guest") + ["-s", "echo"], input=b"again\n",
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"again\n"
    assert re.search(r"^listening 127\.0\.0\.1:%d hostkey %s$" % (qm.port, re.escape(fp)),
                     "\n".join(qm.log()), re.M)
    assert first_port > 0


def test_connection_limit_with_real_clients(qm):
    qm.set_guest(True)
    assert qm.set_limits(1, 600, 60) == 0
    qm.start()
    first = guest_client(qm)
    try:
        qm.wait_sessions(1)
        r = subprocess.run(ssh_base(qm, "guest") + ["-s", "echo"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        assert r.returncode == 255
        qm.wait_log(r"^refused 127\.0\.0\.1: too many connections$")
        assert qm.lib.quelmo_session_count() == 1
        assert first.is_active()
    finally:
        first.close()
    qm.wait_sessions(0)
    second = guest_client(qm)
    second.close()


def test_stop_with_many_clients_loses_no_thread(qm):
    qm.set_guest(True)
    events = qm.echo_subsystem()
    qm.start()
    clients = []
    try:
        for _ in range(6):
            t = guest_client(qm)
            ch = t.open_session()
            ch.invoke_subsystem("echo")
            ch.sendall(b"ping")
            assert ch.recv(4) == b"ping"
            clients.append(t)
        assert qm.lib.quelmo_session_count() == 6
        qm.stop()
        # Every session ended before the stop returned (it gives up waiting
        # after about 10 s and would leave them counted).
        assert qm.lib.quelmo_session_count() == 0
        assert sum(1 for e in events if e[0] == "close") == 6
        deadline = time.time() + 10
        while any(t.is_active() for t in clients) and time.time() < deadline:
            time.sleep(0.05)
        assert not any(t.is_active() for t in clients)
    finally:
        for t in clients:
            t.close()


def test_child_programs_inherit_no_sockets(qm, tmp_path):
    """A program run for one user must not hold the listening socket or any
    other client's connection."""
    script = tmp_path / "fds.sh"
    script.write_text("#!/bin/sh\nls -l /proc/$$/fd\n")
    script.chmod(0o755)
    share = tmp_path / "share"
    share.mkdir()
    qm.set_guest(True)
    assert qm.add_root("share", str(share)) == 0
    assert qm.exec_enable(True) == 0
    assert qm.exec_allow("*", str(script), "") == 0
    qm.start()
    bystander = guest_client(qm)
    try:
        r = subprocess.run(ssh_base(qm, "guest") + ["fds.sh"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        assert r.returncode == 0, r.stderr
        assert b"->" in r.stdout, r.stdout
        assert b"socket:" not in r.stdout, r.stdout.decode()
    finally:
        bystander.close()
