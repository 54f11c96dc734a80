"""Resource bounds before authentication, driven by a raw-socket SSH client.

A client that never authenticates must cost the server bounded memory and be
dropped at the login grace time, whatever it floods the server with:

* 100,000 IGNORE messages: before the client's KEXINIT (no protection),
  between the client's KEXINIT and its key-exchange message, and after a
  completed key exchange (aes128-ctr).  IGNORE is admitted in all three
  states, so the connection stays up until the grace time ends it.
* 100,000 GLOBAL_REQUESTs: the first one already ends the connection with a
  protocol error whose text depends on the state it arrives in.
* 100,000 messages that each provoke a reply (UNIMPLEMENTED, or SERVICE_ACCEPT)
  from a client that never reads and has a tiny receive buffer: the replies
  pile up in the server, which must still drop the client at the grace time
  and end the connection thread although its output can never be delivered.

The library runs inside this process, so the server's memory is measured as
the growth of this process's resident set (VmRSS sampled during the case,
VmHWM at its end) over the value at the start of the case.  The client
builds its floods in small chunks, so its own share of that growth stays
small.  Each case prints its peak growth (visible with `pytest -s`).

Every client binds its own loopback source address, so the server's log lines
(which name the peer address) of one case cannot be confused with another's.
"""
import base64
import hashlib
import hmac
import os
import re
import socket
import struct
import threading
import time

import pytest
from ssh_names import (DISCONNECT_BY_APPLICATION, DISCONNECT_PROTOCOL_ERROR, MSG_DISCONNECT,
                       MSG_GLOBAL_REQUEST, MSG_IGNORE, MSG_KEX_ECDH_INIT, MSG_KEX_ECDH_REPLY,
                       MSG_KEXINIT, MSG_NEWKEYS, MSG_SERVICE_ACCEPT, MSG_SERVICE_REQUEST,
                       MSG_UNIMPLEMENTED)

pytest.importorskip("cryptography")
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.x25519 import (  # noqa: E402
    X25519PrivateKey, X25519PublicKey)
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

FLOOD = 100_000
GRACE_S = 3
MIB = 1024 * 1024
MEM_BOUND = 96 * MIB          # generous: the server's output buffer alone may hold 64 MiB
SERVER_ID = b"SSH-2.0-quelmo_1.0"
CLIENT_ID = b"SSH-2.0-rawbounds_0.1"
STEP_S = 20                   # budget of one client step (handshake, flood, read)
CHUNK = 2048                  # packets per send call of a flood



# ---------------------------------------------------------------- encoding

def u32(x):
    return struct.pack(">I", x & 0xFFFFFFFF)


def sstr(b):
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b


def mpint(x):
    if x == 0:
        return u32(0)
    raw = x.to_bytes((x.bit_length() + 7) // 8, "big")
    if raw[0] & 0x80:
        raw = b"\0" + raw
    return sstr(raw)


class Reader:
    def __init__(self, data):
        self.d = bytes(data)
        self.i = 0

    def take(self, n):
        assert self.i + n <= len(self.d), "message too short: %r" % self.d[:64]
        out = self.d[self.i:self.i + n]
        self.i += n
        return out

    def byte(self):
        return self.take(1)[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def string(self):
        return self.take(self.u32())

    def rest(self):
        return self.d[self.i:]


IGNORE = bytes([MSG_IGNORE]) + sstr(b"")
GLOBAL_REQUEST = bytes([MSG_GLOBAL_REQUEST]) + sstr("keepalive@openssh.com") + b"\x01"
SERVICE_REQUEST = bytes([MSG_SERVICE_REQUEST]) + sstr("ssh-userauth")
SERVICE_ACCEPT = bytes([MSG_SERVICE_ACCEPT]) + sstr("ssh-userauth")
UNKNOWN = bytes([200])  # a local-extension number (192 to 255) the server does not know


def client_kexinit():
    return (bytes([MSG_KEXINIT]) + os.urandom(16)
            + sstr("curve25519-sha256") + sstr("ssh-ed25519")
            + sstr("aes128-ctr") + sstr("aes128-ctr")
            # client to server without etm (its first block is decrypted
            # ahead of the rest), server to client with etm
            + sstr("hmac-sha2-256") + sstr("hmac-sha2-256-etm@openssh.com")
            + sstr("none") + sstr("none") + sstr("") + sstr("")
            + b"\x00" + u32(0))


# ---------------------------------------------------------------- memory

def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in /proc/self/status" % field)


class PeakRSS:
    """Peak growth of this process's resident set during a `with` block."""

    PERIOD_S = 0.005
    MAX_SAMPLES = 40_000       # 200 s at the sampling period: far above any case

    def __enter__(self):
        self.base = _status_kib("VmRSS")
        self.hwm0 = _status_kib("VmHWM")
        self.peak = self.base
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()
        return self

    def _run(self):
        for _ in range(self.MAX_SAMPLES):
            self.peak = max(self.peak, _status_kib("VmRSS"))
            if self._stop.wait(self.PERIOD_S):
                break

    def __exit__(self, *exc):
        self._stop.set()
        self._t.join(5)
        self.peak = max(self.peak, _status_kib("VmRSS"))
        hwm1 = _status_kib("VmHWM")
        # A rise of the high-water mark during the case is a peak that the
        # sampler may have missed between two samples.
        if hwm1 > self.hwm0:
            self.peak = max(self.peak, hwm1)
        return False

    @property
    def growth(self):
        return (self.peak - self.base) * 1024

    def report(self, case):
        print("\n[resource bounds] %-34s peak RSS growth %7.2f MiB (bound %d MiB)"
              % (case, self.growth / MIB, MEM_BOUND // MIB))


# ---------------------------------------------------------------- client

class RawClient:
    """A minimal SSH client over a plain socket: identification exchange,
    curve25519-sha256 with an Ed25519 host key, aes128-ctr with
    hmac-sha2-256 (client to server) and hmac-sha2-256-etm (server to
    client), no strict key exchange."""

    MAX_READS = 1_000_000

    def __init__(self, port, src, rcvbuf=None):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.bind((src, 0))
            s.settimeout(1.0)
            s.connect(("127.0.0.1", port))
        except BaseException:
            s.close()
            raise
        self.s = s
        self.buf = bytearray()
        self.tx_seq = 0
        self.rx_seq = 0
        self.tx = None          # (AES-CTR encryptor, MAC key)
        self.rx = None          # (AES-CTR decryptor, MAC key)
        self.eof = False
        self.reset = False

    def close(self):
        self.s.close()

    # ---- input ----
    def _fill(self, need, deadline):
        """Reads until `need` bytes are buffered; False at end of stream."""
        for _ in range(self.MAX_READS):
            if len(self.buf) >= need:
                return True
            if self.eof:
                return False
            if time.monotonic() > deadline:
                raise AssertionError("no data within the step budget (%d of %d bytes)"
                                     % (len(self.buf), need))
            try:
                chunk = self.s.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                self.reset = True
                chunk = b""
            if not chunk:
                self.eof = True
            self.buf += chunk
        raise AssertionError("read loop exhausted")

    def read_line(self, deadline):
        for _ in range(300):
            i = self.buf.find(b"\n")
            if i >= 0:
                line = bytes(self.buf[:i]).rstrip(b"\r")
                del self.buf[:i + 1]
                return line
            assert len(self.buf) < 256, "identification line too long"
            assert self._fill(len(self.buf) + 1, deadline), "stream ended before a line"
        raise AssertionError("line loop exhausted")

    def read_packet(self, deadline):
        """The next payload, or None when the stream ends first."""
        if not self._fill(4, deadline):
            return None
        length = struct.unpack(">I", self.buf[:4])[0]
        assert 5 <= length <= 262144, "bad packet length %d from server" % length
        maclen = 32 if self.rx else 0
        if not self._fill(4 + length + maclen, deadline):
            return None
        wire = bytes(self.buf[:4 + length + maclen])
        del self.buf[:4 + length + maclen]
        if self.rx:
            dec, key = self.rx
            tag = hmac.digest(key, u32(self.rx_seq) + wire[:4 + length], "sha256")
            assert hmac.compare_digest(tag, wire[4 + length:]), "MAC error on server packet"
            body = dec.update(wire[4:4 + length])
        else:
            body = wire[4:]
        self.rx_seq += 1
        pad = body[0]
        assert 4 <= pad < length, "bad padding length %d" % pad
        return body[1:length - pad]

    def read_until_end(self, deadline, limit):
        """Payloads until the stream ends (or `limit` payloads, or the deadline)."""
        got = []
        for _ in range(limit):
            try:
                p = self.read_packet(deadline)
            except AssertionError:
                if self.eof or time.monotonic() > deadline:
                    break          # a packet cut short by the end of the stream
                raise
            if p is None:
                break
            got.append(p)
        return got

    # ---- output ----
    def _frame(self, payload, seq):
        if not self.tx:
            pad = 8 - (len(payload) + 5) % 8
            if pad < 4:
                pad += 8
            return struct.pack(">IB", len(payload) + pad + 1, pad) + payload + b"\0" * pad, None
        pad = 16 - (len(payload) + 5) % 16
        if pad < 4:
            pad += 16
        plain = struct.pack(">IB", len(payload) + pad + 1, pad) + payload + b"\0" * pad
        return plain, hmac.digest(self.tx[1], u32(seq) + plain, "sha256")

    def frames(self, payload, count):
        """Yields the wire bytes of `count` copies of one message, in chunks."""
        for done in range(0, count, CHUNK):
            n = min(CHUNK, count - done)
            plain, _ = self._frame(payload, self.tx_seq)
            if not self.tx:
                data = plain * n
            else:
                # The counter mode key stream runs on across packets, so the
                # packets of a chunk are encrypted in one go; the MACs (over
                # the plain packets, sent in clear) are put in between.
                t = len(plain)
                ct = self.tx[0].update(plain * n)
                key = self.tx[1]
                parts = []
                for i in range(n):
                    parts.append(ct[i * t:(i + 1) * t])
                    parts.append(hmac.digest(key, u32(self.tx_seq + i) + plain, "sha256"))
                data = b"".join(parts)
            self.tx_seq += n
            yield data

    def send(self, payload):
        for data in self.frames(payload, 1):
            self.s.sendall(data)

    def flood(self, payload, count, deadline, tolerate_close=False):
        """Sends `count` copies of a message as fast as the socket takes them;
        returns False if the server closed the connection during the flood."""
        try:
            for data in self.frames(payload, count):
                left = deadline - time.monotonic()
                assert left > 0, "flood not taken within the step budget"
                self.s.settimeout(left)
                self.s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            if not tolerate_close:
                raise
            return False
        finally:
            self.s.settimeout(1.0)
        return True

    # ---- protocol steps ----
    def hello(self, deadline):
        self.s.sendall(CLIENT_ID + b"\r\n")
        assert self.read_line(deadline) == SERVER_ID
        kexinit = self.read_packet(deadline)
        assert kexinit is not None and kexinit[0] == MSG_KEXINIT
        self.server_kexinit = kexinit

    def send_kexinit(self):
        self.client_kexinit = client_kexinit()
        self.send(self.client_kexinit)

    def key_exchange(self, deadline, host_blob):
        priv = X25519PrivateKey.generate()
        q_c = priv.public_key().public_bytes(serialization.Encoding.Raw,
                                             serialization.PublicFormat.Raw)
        self.send(bytes([MSG_KEX_ECDH_INIT]) + sstr(q_c))
        reply = self.read_packet(deadline)
        assert reply is not None and reply[0] == MSG_KEX_ECDH_REPLY, reply[:64] if reply else reply
        r = Reader(reply[1:])
        k_s, q_s, sig = r.string(), r.string(), r.string()
        assert k_s == host_blob, "the server signed with another host key"
        shared = priv.exchange(X25519PublicKey.from_public_bytes(q_s))
        k = mpint(int.from_bytes(shared, "big"))
        h = hashlib.sha256(sstr(CLIENT_ID) + sstr(SERVER_ID) + sstr(self.client_kexinit)
                           + sstr(self.server_kexinit) + sstr(k_s) + sstr(q_c) + sstr(q_s)
                           + k).digest()
        kr, sr = Reader(k_s), Reader(sig)
        assert kr.string() == b"ssh-ed25519" and sr.string() == b"ssh-ed25519"
        Ed25519PublicKey.from_public_bytes(kr.string()).verify(sr.string(), h)
        assert self.read_packet(deadline) == bytes([MSG_NEWKEYS])
        self.send(bytes([MSG_NEWKEYS]))

        def derive(letter, n):
            out = hashlib.sha256(k + h + letter + h).digest()
            for _ in range(n // 32):
                out += hashlib.sha256(k + h + out).digest()
            return out[:n]

        enc = Cipher(algorithms.AES(derive(b"C", 16)), modes.CTR(derive(b"A", 16))).encryptor()
        dec = Cipher(algorithms.AES(derive(b"D", 16)), modes.CTR(derive(b"B", 16))).decryptor()
        self.tx = (enc, derive(b"E", 32))
        self.rx = (dec, derive(b"F", 32))

    def setup(self, phase, deadline, host_blob):
        """Brings the connection into one of the pre-authentication states."""
        self.hello(deadline)
        if phase in ("kexinit", "keyed", "service"):
            self.send_kexinit()
        if phase in ("keyed", "service"):
            self.key_exchange(deadline, host_blob)
        if phase == "service":
            self.send(SERVICE_REQUEST)
            assert self.read_packet(deadline) == SERVICE_ACCEPT


# ---------------------------------------------------------------- helpers

def host_blob(qm):
    kt, b64 = qm.pubkey_line().split()[:2]
    assert kt == "ssh-ed25519"
    return base64.b64decode(b64)


def parse_disconnect(payload):
    assert payload is not None, "the stream ended without a DISCONNECT"
    r = Reader(payload)
    assert r.byte() == MSG_DISCONNECT, "expected DISCONNECT, got %r" % payload[:64]
    reason = r.u32()
    text = r.string().decode()
    assert r.string() == b""
    assert r.rest() == b""
    return reason, text


def peer_lines(qm, mark, src):
    rx = re.compile(r"\b%s\b" % re.escape(src))
    return [line for line in qm.log_since(mark) if rx.search(line)]


def assert_ended_once(qm, mark, src, reason, text, keyed):
    """The server's log holds, for this peer, exactly one disconnect line, with
    this reason and text, followed by the matching close line; and, when the
    client completed a key exchange, one completion line for it that shows the
    algorithms this client negotiates and no strict key exchange."""
    qm.wait_log(r"^close %s user=-: " % re.escape(src), timeout=STEP_S, since=mark)
    lines = peer_lines(qm, mark, src)
    assert lines[0] == "connect %s" % src, lines
    kex = [x for x in lines if x.startswith("kex ")]
    if keyed:
        assert kex == ["kex 1 done %s: kex=curve25519-sha256 hostkey=ssh-ed25519 "
                       "cipher=4/4 mac=1/2 strict=0" % src], lines
    else:
        assert kex == [], lines
    disconnects = [x for x in lines if x.startswith("disconnect ")]
    assert disconnects == ["disconnect %s user=- reason=%d: %s" % (src, reason, text)], lines
    closes = [x for x in lines if x.startswith("close ")]
    assert closes == ["close %s user=-: %s" % (src, text)], lines
    assert lines.index(disconnects[0]) < lines.index(closes[0]), lines


# The limits are read afresh on every tick: the grace stays long while a
# (possibly slow, sanitized, two-core) machine takes the flood, and is
# shortened once the flood is in, so the drop still happens at the grace time.
FLOOD_GRACE_S = 120


def start(qm):
    assert qm.set_limits(16, 600, FLOOD_GRACE_S) == 0
    qm.start()


def flood_done(qm):
    assert qm.set_limits(16, 600, GRACE_S) == 0


GRACE_TEXT = "login grace time exceeded"


# ---------------------------------------------------------------- cases

IGNORE_CASES = [
    # id, source address, state the flood starts in, what proves afterwards
    # that the whole flood was processed
    ("before-kexinit", "127.88.1.1", "plain", None),
    ("during-kex", "127.88.1.2", "kexinit", "finish-kex"),
    ("after-kex", "127.88.1.3", "keyed", "unimplemented"),
]


@pytest.mark.parametrize("src,phase,probe", [c[1:] for c in IGNORE_CASES],
                         ids=[c[0] for c in IGNORE_CASES])
def test_ignore_flood_is_kept_until_login_grace(qm, src, phase, probe):
    start(qm)
    blob = host_blob(qm)
    mark = qm.log_mark()
    with PeakRSS() as mem:
        c = RawClient(qm.port, src)
        try:
            deadline = time.monotonic() + STEP_S
            c.setup(phase, deadline, blob)
            assert c.flood(IGNORE, FLOOD, deadline)
            if probe == "finish-kex":
                # The key exchange completes behind the 100,000 IGNOREs.
                c.key_exchange(deadline, blob)
            elif probe == "unimplemented":
                # Answered with the sequence number that follows the flood:
                # every IGNORE was received intact and dropped without a reply.
                seq = c.tx_seq
                assert seq == 3 + FLOOD
                c.send(UNKNOWN)
                assert c.read_packet(deadline) == bytes([MSG_UNIMPLEMENTED]) + u32(seq)
            flood_done(qm)
            # Nothing is sent back for IGNORE: the next packet is the grace
            # DISCONNECT, and then the stream ends.
            reason, text = parse_disconnect(c.read_packet(time.monotonic() + GRACE_S + STEP_S))
            assert (reason, text) == (DISCONNECT_BY_APPLICATION, GRACE_TEXT)
            assert c.read_packet(time.monotonic() + STEP_S) is None
        finally:
            c.close()
        qm.wait_sessions(0, STEP_S)
    assert_ended_once(qm, mark, src, DISCONNECT_BY_APPLICATION, GRACE_TEXT, keyed=phase != "plain")
    mem.report("IGNORE x%d %s" % (FLOOD, phase))
    assert mem.growth < MEM_BOUND


GLOBAL_REQUEST_CASES = [
    # id, source address, state, reason and text of the immediate disconnect
    ("before-kexinit", "127.88.2.1", "plain", DISCONNECT_PROTOCOL_ERROR, "message before KEXINIT"),
    ("during-kex", "127.88.2.2", "kexinit", DISCONNECT_PROTOCOL_ERROR,
     "non-transport message during key exchange"),
    ("after-kex", "127.88.2.3", "keyed", DISCONNECT_PROTOCOL_ERROR,
     "connection protocol before authentication"),
    ("after-service-accept", "127.88.2.4", "service", DISCONNECT_PROTOCOL_ERROR,
     "connection protocol before authentication"),
]


@pytest.mark.parametrize("src,phase,reason,text", [c[1:] for c in GLOBAL_REQUEST_CASES],
                         ids=[c[0] for c in GLOBAL_REQUEST_CASES])
def test_global_request_flood_ends_connection_at_first_request(qm, src, phase, reason, text):
    start(qm)
    blob = host_blob(qm)
    mark = qm.log_mark()
    with PeakRSS() as mem:
        c = RawClient(qm.port, src)
        try:
            deadline = time.monotonic() + STEP_S
            c.setup(phase, deadline, blob)
            c.flood(GLOBAL_REQUEST, FLOOD, deadline, tolerate_close=True)
            # No reply to the request (it wants one): the first thing back is
            # the DISCONNECT, then the stream ends.
            assert parse_disconnect(c.read_packet(deadline)) == (reason, text)
            assert c.read_packet(deadline) is None
        finally:
            c.close()
        qm.wait_sessions(0, STEP_S)
    assert_ended_once(qm, mark, src, reason, text, keyed=phase in ("keyed", "service"))
    assert not any(GRACE_TEXT in x for x in peer_lines(qm, mark, src))
    mem.report("GLOBAL_REQUEST x%d %s" % (FLOOD, phase))
    assert mem.growth < MEM_BOUND


def unimplemented_reply(seq):
    return bytes([MSG_UNIMPLEMENTED]) + u32(seq)


def service_accept_reply(_seq):
    return SERVICE_ACCEPT


UNREAD_CASES = [
    # id, source address, message flooded, the reply expected for the packet
    # with a given sequence number
    ("unimplemented", "127.88.3.1", UNKNOWN, unimplemented_reply),
    ("service-accept", "127.88.3.2", SERVICE_REQUEST, service_accept_reply),
]


@pytest.mark.parametrize("src,payload,reply", [c[1:] for c in UNREAD_CASES],
                         ids=[c[0] for c in UNREAD_CASES])
def test_client_that_never_reads_is_bounded_and_dropped_at_grace(qm, src, payload, reply):
    start(qm)
    blob = host_blob(qm)
    mark = qm.log_mark()
    with PeakRSS() as mem:
        c = RawClient(qm.port, src, rcvbuf=4096)
        try:
            deadline = time.monotonic() + STEP_S
            c.setup("keyed", deadline, blob)
            first = c.tx_seq
            # Each of these is answered; the client reads none of the answers.
            assert c.flood(payload, FLOOD, deadline)
            flood_done(qm)
            qm.wait_log(r"^disconnect %s user=- reason=11: %s$" % (re.escape(src), GRACE_TEXT),
                        timeout=GRACE_S + STEP_S, since=mark)
            # The connection thread gives up on output it cannot deliver.
            qm.wait_sessions(0, STEP_S)
            # What the server's socket had already accepted still arrives:
            # the answers, in order, starting with the first flooded packet.
            got = c.read_until_end(time.monotonic() + 5, FLOOD + 2)
        finally:
            c.close()
    assert_ended_once(qm, mark, src, DISCONNECT_BY_APPLICATION, GRACE_TEXT, keyed=True)
    assert got, "no answer at all reached the client"
    expected = [reply(first + i) for i in range(min(len(got), FLOOD))]
    assert got[:len(expected)] == expected
    if len(got) > FLOOD:
        assert parse_disconnect(got[FLOOD]) == (DISCONNECT_BY_APPLICATION, GRACE_TEXT)
    print("\n[resource bounds] unread %s: %d of %d answers reached the client%s"
          % (payload[0], min(len(got), FLOOD), FLOOD, ", then the DISCONNECT"
             if len(got) > FLOOD else ""))
    mem.report("never reads, %d x msg %d" % (FLOOD, payload[0]))
    assert mem.growth < MEM_BOUND
