"""Integrity under bit flips: a loopback proxy between OpenSSH's client and the
server flips one byte of the client's stream after its NEWKEYS, for every
packet protection.  Every such connection must end with an integrity error
and nothing corrupted may reach the host's subsystem callbacks."""
import random
import zlib
import select
import socket
import struct
import subprocess
import threading

import pytest

from conftest import ssh_base

PROTECTIONS = [
    ("chacha20-poly1305@openssh.com", None),
    ("aes128-gcm@openssh.com", None),
    ("aes256-gcm@openssh.com", None),
    ("aes128-ctr", "hmac-sha2-256"),
    ("aes256-ctr", "hmac-sha2-256"),
    ("aes128-ctr", "hmac-sha2-256-etm@openssh.com"),
    ("aes256-ctr", "hmac-sha2-256-etm@openssh.com"),
]

INTEGRITY_ERRORS = ("MAC error", "bad packet length", "bad padding length", "bad packet")


class FlipProxy:
    """Forwards both directions; parses the client's unprotected packets until
    its NEWKEYS, then flips one bit of the byte at `offset` after it."""

    def __init__(self, server_port, offset, bit):
        self.server_port = server_port
        self.offset = offset
        self.bit = bit
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(1)
        self.port = self.lsock.getsockname()[1]
        self.flipped = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.lsock.settimeout(20)
        try:
            cli, _ = self.lsock.accept()
        except OSError:
            return
        srv = socket.create_connection(("127.0.0.1", self.server_port))
        pending = b""          # client bytes not yet forwarded, before NEWKEYS
        seen_version = False
        after = None           # bytes forwarded since the client's NEWKEYS
        socks = [cli, srv]
        deadline = 200         # 0.1 s rounds: bounded
        while deadline > 0:
            deadline -= 1
            r, _, _ = select.select(socks, [], [], 0.1)
            for s in r:
                data = s.recv(65536)
                if not data:
                    cli.close()
                    srv.close()
                    return
                if s is srv:
                    cli.sendall(data)
                    continue
                if after is None:
                    pending += data
                    out = b""
                    if not seen_version and b"\n" in pending:
                        line, pending = pending.split(b"\n", 1)
                        out += line + b"\n"
                        seen_version = True
                    while seen_version and len(pending) >= 6:
                        plen = struct.unpack(">I", pending[:4])[0]
                        if len(pending) < 4 + plen:
                            break
                        pkt, pending = pending[:4 + plen], pending[4 + plen:]
                        out += pkt
                        if pkt[5] == 21:   # NEWKEYS: everything after is protected
                            after = 0
                            data = pending
                            pending = b""
                            break
                    srv.sendall(out)
                    if after is None:
                        continue
                if data:
                    b = bytearray(data)
                    if not self.flipped and after + len(b) > self.offset:
                        b[self.offset - after] ^= 1 << self.bit
                        self.flipped = True
                    after += len(b)
                    srv.sendall(bytes(b))


@pytest.mark.parametrize("cipher,mac", PROTECTIONS)
def test_flipped_byte_ends_connection(qm, client_keys, cipher, mac):
    # A fixed seed per protection keeps a failure reproducible (str hashes are salted).
    rng = random.Random(zlib.crc32(("%s/%s" % (cipher, mac)).encode()))
    priv, pub = client_keys["ed25519"]
    assert qm.add_user_key("alice", pub) == 0
    events = qm.echo_subsystem("echo")
    received = []

    qm.start()
    for attempt in range(3):
        # Stay inside the client's first protected packet (SERVICE_REQUEST, 44 bytes
        # at the smallest, with chacha20-poly1305): a flip in the next packet's
        # encrypted length can make it longer, which leaves both sides waiting.
        offset = rng.randrange(4, 40)
        proxy = FlipProxy(qm.port, offset, rng.randrange(8))
        mark = qm.log_mark()
        opts = ["-i", priv, "-o", "IdentitiesOnly=yes", "-c", cipher, "-s"]
        if mac:
            opts[4:4] = ["-m", mac]
        cmd = ssh_base(qm, "alice", *opts) + ["echo"]
        cmd[cmd.index("-p") + 1] = str(proxy.port)
        # The proxy's port differs from the server's; known_hosts names the proxy port.
        kh = qm.known_hosts()
        with open(kh) as f:
            text = f.read().replace("]:%d " % qm.port, "]:%d " % proxy.port)
        with open(kh, "w") as f:
            f.write(text)
        p = subprocess.run(cmd, input=b"pattern-" * 64, capture_output=True, timeout=30)
        proxy.thread.join(25)
        assert proxy.flipped, "the proxy never reached the flip offset"
        assert p.returncode != 0
        line = qm.wait_log(r"^disconnect 127\.0\.0\.1 .*reason=(5|2): ", since=mark)
        assert any(e in line for e in INTEGRITY_ERRORS), line
        if "reason=5" in line:
            assert line.endswith("MAC error")
    # The flip always lands before any channel data, so no callback saw data.
    assert not [e for e in events if e[0] == "open"], events
    assert not received
