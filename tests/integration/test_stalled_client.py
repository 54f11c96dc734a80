"""A client that opens eight program channels with a 4 GiB window each and then
stops reading must not make the server hold the programs' output: the server
moves channel output into its send queue only while that holds little, reads
from each program only while its channel buffers are small, and leaves the
programs waiting on their pipes.  Once the client reads, every byte arrives.

The library runs inside this process, so the server's memory is this
process's resident set (see test_resource_bounds).  The client keeps no data:
it hashes what arrives.
"""
import hashlib
import os
import re
import struct
import time

import pytest

from ssh_names import (MSG_CHANNEL_CLOSE, MSG_CHANNEL_DATA, MSG_CHANNEL_EXTENDED_DATA,
                       MSG_CHANNEL_OPEN, MSG_CHANNEL_OPEN_CONFIRMATION, MSG_CHANNEL_REQUEST,
                       MSG_USERAUTH_REQUEST, MSG_USERAUTH_SUCCESS)
from test_resource_bounds import MIB, PeakRSS, RawClient, Reader, host_blob, sstr, u32

CHANNELS = 8
FILE_BYTES = 10 * MIB          # 80 MiB in all: more than the old 64 MiB send-queue limit
WINDOW = 0xFFFFFFFF
MAX_PACKET = 32768
MEM_BOUND = 32 * MIB           # the old code held the whole send queue and 8 MiB per channel
STEP_S = 30



def children_named(name):
    """Pids of the programs named `name` this process started: its children, or
    the children of its children (a program runs below its supervisor)."""
    me = os.getpid()
    parent, comm = {}, {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                head, rest = f.read().rsplit(")", 1)
        except OSError:
            continue
        comm[int(d)] = head.split("(", 1)[1]
        parent[int(d)] = int(rest.split()[1])
    return [p for p, c in comm.items()
            if c == name and (parent[p] == me or parent.get(parent[p]) == me)]


def blocked_on_pipe(pid):
    """True while the process sleeps in a write to a full pipe."""
    try:
        with open("/proc/%d/wchan" % pid) as f:
            return f.read().strip().endswith("pipe_write")
    except OSError:
        return False


def written(pid):
    try:
        with open("/proc/%d/io" % pid) as f:
            for line in f:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


# Samples, 10 ms apart, in which no program may have written a byte: many
# times the loop's fallback period, so a server that still reads now and then
# shows up as movement.
QUIET_SAMPLES = 30


def wait_quiet(qm, mark, src, n, deadline):
    """Waits until the server has started n programs for src and they have all
    ended, or all sleep on full pipes without writing for QUIET_SAMPLES
    samples; the number still running."""
    start = re.compile(r"^exec start %s " % re.escape(src))
    qm.wait_log(start.pattern, timeout=STEP_S, since=mark)
    for _ in range(1000):
        if sum(1 for x in qm.log_since(mark) if start.search(x)) >= n:
            break
        assert time.monotonic() < deadline, "the programs did not start"
        time.sleep(0.01)
    quiet, last = 0, None
    for _ in range(100_000):
        kids = children_named("cat")
        if not kids or qm.lib.quelmo_session_count() == 0:
            return len(kids)
        now = sorted((p, written(p)) for p in kids)
        if all(blocked_on_pipe(p) for p in kids) and now == last:
            quiet += 1
            if quiet >= QUIET_SAMPLES:
                return len(kids)
        else:
            quiet = 0
        last = now
        assert time.monotonic() < deadline, "programs still writing: %r" % now
        time.sleep(0.01)
    raise AssertionError("wait loop exhausted")


def test_stalled_client_with_huge_windows_pins_little_and_loses_nothing(qm):
    share = os.path.join(qm.tmpdir, "share")
    os.mkdir(share)
    digests = []
    for i in range(CHANNELS):
        data = os.urandom(MIB) * (FILE_BYTES // MIB - 1) + os.urandom(MIB)
        with open(os.path.join(share, "f%d" % i), "wb") as f:
            f.write(data)
        digests.append(hashlib.sha256(data).hexdigest())
        del data
    assert qm.add_root("share", share) == 0, qm.last_error()
    assert qm.exec_allow("*", "/bin/cat", "@path") == 0, qm.last_error()
    assert qm.exec_enable(True) == 0
    assert qm.exec_limits(120000, 2 * FILE_BYTES) == 0
    assert qm.set_guest(True) == 0
    qm.start()
    blob = host_blob(qm)
    src = "127.88.9.1"
    mark = qm.log_mark()

    with PeakRSS() as mem:
        c = RawClient(qm.port, src, rcvbuf=65536)
        try:
            deadline = time.monotonic() + STEP_S
            c.setup("service", deadline, blob)
            c.send(bytes([MSG_USERAUTH_REQUEST]) + sstr("guest") + sstr("ssh-connection")
                   + sstr("none"))
            for _ in range(10):
                p = c.read_packet(deadline)
                assert p is not None, "the stream ended during authentication"
                if p[0] == MSG_USERAUTH_SUCCESS:
                    break
            else:
                raise AssertionError("no USERAUTH_SUCCESS")
            for i in range(CHANNELS):
                c.send(bytes([MSG_CHANNEL_OPEN]) + sstr("session") + u32(i) + u32(WINDOW)
                       + u32(MAX_PACKET))
            peer = {}
            for _ in range(CHANNELS):
                p = c.read_packet(deadline)
                assert p is not None and p[0] == MSG_CHANNEL_OPEN_CONFIRMATION, p
                r = Reader(p[1:])
                mine, theirs = r.u32(), r.u32()
                peer[mine] = theirs
            for i in range(CHANNELS):
                c.send(bytes([MSG_CHANNEL_REQUEST]) + u32(peer[i]) + sstr("exec") + b"\x00"
                       + sstr("cat share/f%d" % i))
            # The client reads nothing more until the programs have written all
            # the server takes from them (or all they had).
            running = wait_quiet(qm, mark, src, CHANNELS, deadline)
            stalled_growth = mem.growth
            assert qm.lib.quelmo_session_count() == 1, \
                "the connection ended while the client was not reading: %r" % \
                [x for x in qm.log_since(mark) if re.search(r"\b%s\b" % re.escape(src), x)]

            # Now the client reads everything.
            sums = [hashlib.sha256() for _ in range(CHANNELS)]
            got = [0] * CHANNELS
            status = {}
            closed = set()
            deadline = time.monotonic() + STEP_S * 4
            for _ in range(CHANNELS * (FILE_BYTES // 1024 + 16)):
                if len(closed) == CHANNELS:
                    break
                p = c.read_packet(deadline)
                assert p is not None, "the stream ended early: %r" % got
                r = Reader(p[1:])
                if p[0] == MSG_CHANNEL_DATA:
                    i = r.u32()
                    data = r.string()
                    sums[i].update(data)
                    got[i] += len(data)
                elif p[0] == MSG_CHANNEL_EXTENDED_DATA:
                    raise AssertionError("standard error: %r" % p)
                elif p[0] == MSG_CHANNEL_REQUEST:
                    i = r.u32()
                    if r.string() == b"exit-status":
                        r.byte()
                        status[i] = r.u32()
                elif p[0] == MSG_CHANNEL_CLOSE:
                    i = r.u32()
                    closed.add(i)
                    c.send(bytes([MSG_CHANNEL_CLOSE]) + u32(peer[i]))
        finally:
            c.close()
        qm.wait_sessions(0, STEP_S)

    print("\n[stalled client] %d channels, %d MiB each: %d programs left waiting; peak growth "
          "%.1f MiB while stalled, %.1f MiB over the whole case (bound %d MiB)"
          % (CHANNELS, FILE_BYTES // MIB, running, stalled_growth / MIB, mem.growth / MIB,
             MEM_BOUND // MIB))
    assert got == [FILE_BYTES] * CHANNELS
    assert [s.hexdigest() for s in sums] == digests
    assert status == {i: 0 for i in range(CHANNELS)}
    assert stalled_growth < MEM_BOUND
    assert running == CHANNELS, "the server took all the programs' output into memory"
    assert mem.growth < MEM_BOUND
