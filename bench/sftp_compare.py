#!/usr/bin/python3
"""OpenSSH's sftp client against quelmo's SFTP companion and against sshd with
its own sftp-server, on loopback, in the same run: get, put and cp
(copy-data) of one large file with chacha20-poly1305@openssh.com, and the peak memory of the server
side while one SFTP channel transfers.  Writes a Markdown table.

usage: bench/sftp_compare.py [--size-mib 1024] [--reps 3] [--libdir build/default] [--out FILE]
"""
import argparse
import hashlib
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from compare import free_port, plain_shell_user, pss_kib, tree_pids, wait_port  # noqa: E402

CIPHER = "chacha20-poly1305@openssh.com"
SFTP_SERVER = "/usr/lib/openssh/sftp-server"


class QuelmoSftp:
    name = "quelmo"

    def __init__(self, work, libdir, client_pub, share):
        self.user = "bench"
        self.port = free_port()
        with open(client_pub) as f:
            key_line = f.read().strip()
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "sftp_host.py"), libdir, str(self.port), share, key_line,
             os.path.join(work, "q_hostkey")], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("known_hosts line:"):
            raise RuntimeError("quelmo host did not start: %r" % line)
        wait_port(self.port)
        kt, b64 = line.split(":", 1)[1].split()[:2]
        self.known_hosts = os.path.join(work, "q_known_hosts")
        with open(self.known_hosts, "w") as f:
            f.write("[127.0.0.1]:%d %s %s\n" % (self.port, kt, b64))
        self.remote_dir = "/share"

    def pids(self):
        return [self.proc.pid]

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(20)


class OpenSshSftp:
    name = "OpenSSH"

    def __init__(self, work, client_pub, share):
        self.user = plain_shell_user()
        self.port = free_port()
        d = os.path.join(work, "sshd")
        os.makedirs(d, exist_ok=True)
        ed = os.path.join(d, "ssh_host_ed25519_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ed], check=True)
        ak = os.path.join(d, "authorized_keys")
        shutil.copy(client_pub, ak)
        os.chmod(ak, 0o644)
        cfg = os.path.join(d, "sshd_config")
        with open(cfg, "w") as f:
            f.write("\n".join([
                "Port %d" % self.port, "ListenAddress 127.0.0.1", "HostKey " + ed,
                "AuthorizedKeysFile " + ak, "PasswordAuthentication no", "KbdInteractiveAuthentication no",
                "UsePAM no", "StrictModes no", "PidFile " + os.path.join(d, "sshd.pid"), "PermitRootLogin yes",
                "UseDNS no", "Subsystem sftp " + SFTP_SERVER, ""]))
        os.makedirs("/run/sshd", exist_ok=True)
        self.proc = subprocess.Popen([shutil.which("sshd") or "/usr/sbin/sshd", "-D", "-e", "-f", cfg],
                                     stderr=subprocess.DEVNULL)
        wait_port(self.port)
        with open(ed + ".pub") as f:
            kt, b64 = f.read().split()[:2]
        self.known_hosts = os.path.join(work, "o_known_hosts")
        with open(self.known_hosts, "w") as f:
            f.write("[127.0.0.1]:%d %s %s\n" % (self.port, kt, b64))
        self.remote_dir = share

    def pids(self):
        return tree_pids(self.proc.pid)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(20)


def sftp_batch(srv, key, work, lines):
    batch = os.path.join(work, "batch-%s.txt" % srv.name)
    with open(batch, "w") as f:
        f.write("\n".join(lines) + "\n")
    args = ["sftp", "-F", "/dev/null", "-P", str(srv.port), "-i", key, "-c", CIPHER,
            "-o", "IdentitiesOnly=yes", "-o", "UserKnownHostsFile=" + srv.known_hosts,
            "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
            "-b", batch, "%s@127.0.0.1" % srv.user]
    t = time.perf_counter()
    r = subprocess.run(args, capture_output=True, timeout=1800)
    dt = time.perf_counter() - t
    if r.returncode != 0:
        raise RuntimeError("%s sftp failed: %s" % (srv.name, r.stderr.decode(errors="replace")))
    return dt


class PeakSampler:
    """Largest PSS of the server's processes above the idle level, sampled."""

    def __init__(self, srv):
        self.srv = srv
        self.base = pss_kib(srv.pids())
        self.peak = self.base
        self.stop_ev = threading.Event()
        self.th = threading.Thread(target=self.run)
        self.th.start()

    def run(self):
        while not self.stop_ev.is_set():
            self.peak = max(self.peak, pss_kib(self.srv.pids()))
            time.sleep(0.02)

    def finish(self):
        self.stop_ev.set()
        self.th.join()
        return self.peak - self.base


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--libdir", default=os.path.join(ROOT, "build", "default"))
    ap.add_argument("--out", default=os.path.join(HERE, "SFTP_RESULTS.md"))
    args = ap.parse_args()
    size = args.size_mib << 20

    work = tempfile.mkdtemp(prefix="quelmo-sftpbench-")
    os.chmod(work, 0o755)
    share = os.path.join(work, "share")
    os.makedirs(share)
    os.chmod(share, 0o777)  # sshd's sftp-server works with the bench user's rights
    src = os.path.join(work, "src.bin")
    with open(src, "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(args.size_mib):
            f.write(block)
    os.chmod(src, 0o644)
    want = digest(src)
    shutil.copy(src, os.path.join(share, "big.bin"))
    os.chmod(os.path.join(share, "big.bin"), 0o644)
    key = os.path.join(work, "id_ed25519")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)

    servers = [QuelmoSftp(work, args.libdir, key + ".pub", share), OpenSshSftp(work, key + ".pub", share)]
    res = {}
    try:
        for s in servers:
            login = statistics.median(sftp_batch(s, key, work, ["pwd"]) for _ in range(3))
            gets, puts, cps, peaks = [], [], [], []
            for _ in range(args.reps):
                down = os.path.join(work, "down.bin")
                sampler = PeakSampler(s)
                dt = sftp_batch(s, key, work, ["get %s/big.bin %s" % (s.remote_dir, down)])
                peaks.append(sampler.finish())
                gets.append(size / max(dt - login, 1e-6) / 1e6)
                if digest(down) != want:
                    raise RuntimeError("%s get: contents differ" % s.name)
                os.unlink(down)
                sampler = PeakSampler(s)
                dt = sftp_batch(s, key, work, ["put %s %s/up.bin" % (src, s.remote_dir)])
                peaks.append(sampler.finish())
                puts.append(size / max(dt - login, 1e-6) / 1e6)
                if digest(os.path.join(share, "up.bin")) != want:
                    raise RuntimeError("%s put: contents differ" % s.name)
                os.unlink(os.path.join(share, "up.bin"))
                # cp: copy-data, the server copying without the client.
                dt = sftp_batch(s, key, work, ["cp %s/big.bin %s/cp.bin" % (s.remote_dir, s.remote_dir)])
                cps.append(size / max(dt - login, 1e-6) / 1e6)
                if digest(os.path.join(share, "cp.bin")) != want:
                    raise RuntimeError("%s cp: contents differ" % s.name)
                os.unlink(os.path.join(share, "cp.bin"))
            res[s.name] = (gets, puts, max(peaks), login, cps)
    finally:
        for s in servers:
            try:
                s.stop()
            except Exception:
                pass
        shutil.rmtree(work, ignore_errors=True)

    q, o = res["quelmo"], res["OpenSSH"]
    rows = [("get MB/s", statistics.median(q[0]), statistics.median(o[0])),
            ("put MB/s", statistics.median(q[1]), statistics.median(o[1])),
            ("cp (copy-data) MB/s", statistics.median(q[4]), statistics.median(o[4])),
            ("peak server PSS above idle during one transfer, KiB", q[2], o[2]),
            ("login + empty batch, ms (subtracted above)", q[3] * 1000, o[3] * 1000)]
    out = ["# SFTP: quelmo_sftp vs sshd + sftp-server", "",
           "Measured %s on %d cores, loopback, %d MiB file, %d repetitions (median), cipher %s, client `%s`." % (
               time.strftime("%Y-%m-%d"), os.cpu_count(), args.size_mib, args.reps, CIPHER,
               subprocess.run(["ssh", "-V"], capture_output=True, text=True).stderr.strip()),
           "", "| measure | quelmo | OpenSSH | ratio quelmo/OpenSSH |", "|---|---:|---:|---:|"]
    for label, qv, ov in rows:
        out.append("| %s | %.1f | %.1f | %.2f |" % (label, qv, ov, qv / ov if ov else float("nan")))
    out.append("")
    out.append("All runs: quelmo get %s put %s cp %s; OpenSSH get %s put %s cp %s (MB/s)." % tuple(
        " ".join("%.0f" % x for x in xs) for xs in (q[0], q[1], q[4], o[0], o[1], o[4])))
    text = "\n".join(out) + "\n"
    with open(args.out, "w") as f:
        f.write(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
