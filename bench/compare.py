#!/usr/bin/python3
"""Side-by-side measurements of quelmo's demo host and OpenSSH's sshd, both on
loopback and driven by the same OpenSSH client.  Writes a Markdown table.

usage: bench/compare.py [--quick] [--out FILE] [--demo build/default/quelmo-demo]
                        [--only SECTION,...] [--ciphers NAME,...] [--rounds N]

Downloads run in N interleaved rounds (quelmo, sshd, then sshd, quelmo, ...);
each row gives the median and the spread (max - min) of the rounds.  A
download's rate is given twice: over the whole ssh run (login included) and
over its data phase, from the first to the last byte of output.

SECTION is one of login, transfer, download, concurrent, memory,
after-downloads; the default runs all but download (transfer without the
uploads) and after-downloads.  after-downloads measures the resident
memory of each server 5 s after ten downloads of the big file, against its
value before them (memory a finished transfer keeps).

sshd runs in the foreground on a free loopback port with a private
configuration and host keys of its own; the system's service is not touched.
"""
import argparse
import fcntl
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

import benchlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLK = os.sysconf("SC_CLK_TCK")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_port(port, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("port %d did not open" % port)


def cpu_seconds(pid):
    """utime+stime of the process and of its reaped children."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ut, st, cut, cst = (int(x) for x in fields[11:15])
    return (ut + st + cut + cst) / CLK


def tree_pids(pid):
    out = [pid]
    try:
        kids = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    except OSError:
        kids = []
    for k in kids:
        out += tree_pids(int(k))
    return out


def pss_kib(pids):
    return benchlib.proc_sum(pids, "smaps_rollup", "Pss:")


class Server:
    name = "?"

    def ssh(self, *opts, cmd=("true",), stdout=subprocess.DEVNULL, timeout=120):
        args = self.ssh_args(*opts, cmd=cmd)
        return subprocess.run(args, stdout=stdout, stderr=subprocess.PIPE, timeout=timeout)

    def ssh_args(self, *opts, cmd=("true",)):
        args = ["ssh", "-F", "/dev/null", "-p", str(self.port), "-i", self.client_key,
                "-o", "IdentitiesOnly=yes", "-o", "UserKnownHostsFile=" + self.known_hosts,
                "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR"]
        return args + list(opts) + ["%s@127.0.0.1" % self.user] + list(cmd)


class Quelmo(Server):
    name = "quelmo"
    max_conns = 128

    def __init__(self, work, demo, client_pub, rsa_key, bigfile_dir):
        self.user = os.environ.get("USER") or "bench"
        self.port = free_port()
        self.work = work
        ak = os.path.join(work, "q_authorized_keys")
        shutil.copy(client_pub, ak)
        cmd = [demo, "--quiet", "--port", str(self.port), "--data", os.path.join(work, "qdata"),
               "--rsa-key", rsa_key, "--no-default-user", "--user", self.user, "--authorized-keys", ak,
               "--root", "big=" + bigfile_dir, "--allow", "*:/usr/bin/true:", "--max-conns", str(self.max_conns),
               "--exec-cap", "268435456"]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        lines = []
        for _ in range(20):
            line = self.proc.stdout.readline()
            lines.append(line)
            if line.startswith("known_hosts line:"):
                break
        wait_port(self.port)
        self.pid = self.proc.pid
        kh = [l for l in lines if l.startswith("known_hosts line:")][0].split(":", 1)[1].strip()
        host, kt, b64 = kh.split()[:3]
        with open(rsa_key + ".pub") as f:
            rt, rb = f.read().split()[:2]
        self.known_hosts = os.path.join(work, "q_known_hosts")
        with open(self.known_hosts, "w") as f:
            f.write("[127.0.0.1]:%d %s %s\n[127.0.0.1]:%d %s %s\n" % (self.port, kt, b64, self.port, rt, rb))
        self.client_key = client_pub[:-4]
        self.cat_path = "big/big.bin"

    def pids(self):
        return [self.pid]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(20)


BENCH_USER = "qbench"


def plain_shell_user():
    """A user whose login shell is /bin/sh: bash started by sshd would read
    ~/.bashrc on every login and the comparison would time that instead."""
    if os.geteuid() != 0:
        return os.environ.get("USER") or "root"
    if subprocess.run(["id", BENCH_USER], capture_output=True).returncode != 0:
        # "*": no password, but not a locked account, which sshd would refuse.
        subprocess.run(["useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh", "-p", "*", BENCH_USER], check=True)
    return BENCH_USER


class OpenSSH(Server):
    name = "OpenSSH"

    def __init__(self, work, client_pub, rsa_key, bigfile_dir):
        self.user = plain_shell_user()
        self.port = free_port()
        d = os.path.join(work, "sshd")
        os.makedirs(d, exist_ok=True)
        ed = os.path.join(d, "ssh_host_ed25519_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ed], check=True)
        ak = os.path.join(d, "authorized_keys")
        shutil.copy(client_pub, ak)
        os.chmod(ak, 0o644)  # read with the user's own rights
        cfg = os.path.join(d, "sshd_config")
        with open(cfg, "w") as f:
            f.write("\n".join([
                "Port %d" % self.port, "ListenAddress 127.0.0.1", "HostKey " + ed, "HostKey " + rsa_key,
                "AuthorizedKeysFile " + ak, "PasswordAuthentication no", "KbdInteractiveAuthentication no",
                "UsePAM no", "StrictModes no", "PidFile " + os.path.join(d, "sshd.pid"),
                "MaxStartups 200", "MaxSessions 100", "PermitRootLogin yes", "UseDNS no",
                "Subsystem sftp internal-sftp", ""]))
        sshd = shutil.which("sshd") or "/usr/sbin/sshd"
        os.makedirs("/run/sshd", exist_ok=True)
        self.proc = subprocess.Popen([sshd, "-D", "-e", "-f", cfg], stderr=subprocess.DEVNULL)
        wait_port(self.port)
        self.pid = self.proc.pid
        with open(ed + ".pub") as f:
            kt, b64 = f.read().split()[:2]
        with open(rsa_key + ".pub") as f:
            rt, rb = f.read().split()[:2]
        self.known_hosts = os.path.join(work, "o_known_hosts")
        with open(self.known_hosts, "w") as f:
            f.write("[127.0.0.1]:%d %s %s\n[127.0.0.1]:%d %s %s\n" % (self.port, kt, b64, self.port, rt, rb))
        self.client_key = client_pub[:-4]
        self.cat_path = os.path.join(bigfile_dir, "big.bin")

    def pids(self):
        return tree_pids(self.pid)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(20)


def med(xs):
    return statistics.median(xs) if xs else float("nan")


def spread(xs):
    return (max(xs) - min(xs)) if xs else float("nan")


def bench_login(srv, kex, hostkey, n):
    walls = []
    c0 = cpu_seconds(srv.pid)
    for _ in range(n):
        t = time.perf_counter()
        r = srv.ssh("-o", "KexAlgorithms=" + kex, "-o", "HostKeyAlgorithms=" + hostkey)
        walls.append((time.perf_counter() - t) * 1000)
        if r.returncode != 0:
            raise RuntimeError("%s login failed: %s" % (srv.name, r.stderr.decode(errors="replace")))
    time.sleep(0.3)
    cpu = (cpu_seconds(srv.pid) - c0) * 1000 / n
    return walls, cpu


def own_cpu_seconds(pid):
    """utime+stime of the process alone."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK


class TreeCpu:
    """CPU seconds of a server's whole process tree while it runs: sampled every
    20 ms, since sshd's session processes are not all reaped into the
    listener's child times."""

    def __init__(self, pid):
        self.pid = pid
        self.start = own_cpu_seconds(pid)
        self.last = {}
        self.stop = False
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stop:
            for p in tree_pids(self.pid):
                try:
                    self.last[p] = own_cpu_seconds(p)
                except (OSError, IndexError):
                    pass
            time.sleep(0.02)

    def finish(self):
        self.stop = True
        self.thread.join()
        self.last[self.pid] = own_cpu_seconds(self.pid)
        return sum(self.last.values()) - self.start


F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)


def download_once(srv, cipher, mac, size):
    """One download through cat: (whole MB/s, data-phase MB/s, server tree CPU s).
    The whole rate counts the login; the data phase runs from the first to the
    last byte of output, which is what the program-output path decides."""
    opts = ["-c", cipher] + (["-m", mac] if mac else [])
    cpu = TreeCpu(srv.pid)
    t0 = time.perf_counter()
    p = subprocess.Popen(srv.ssh_args(*opts, cmd=("cat", srv.cat_path)), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    got, first, last = 0, None, None
    fd = p.stdout.fileno()
    # The default 64 KiB pipe between ssh and this reader capped both servers
    # at the same rate (the client waited on it, not on the server): 1 MiB,
    # where the kernel allows it.
    try:
        fcntl.fcntl(fd, F_SETPIPE_SZ, 1 << 20)
    except OSError:
        pass
    while True:
        b = os.read(fd, 1 << 20)
        if not b:
            break
        last = time.perf_counter()
        if first is None:
            first = last
        got += len(b)
    err = p.stderr.read()
    rc = p.wait(600)
    t1 = time.perf_counter()
    used = cpu.finish()
    if rc != 0 or got != size:
        raise RuntimeError("%s cat failed (%d of %d bytes): %s" % (srv.name, got, size, err.decode(errors="replace")))
    return size / (t1 - t0) / 1e6, size / (last - first) / 1e6, used


def bench_throughput(servers, cipher, mac, size, rounds):
    """Interleaved rounds (the order alternates), so that a change in the
    machine's load falls on both servers alike.  Per server: whole rates,
    data-phase rates, CPU seconds per GiB of each round."""
    res = {s.name: ([], [], []) for s in servers}
    for r in range(rounds):
        for s in (servers if r % 2 == 0 else servers[::-1]):
            whole, data, used = download_once(s, cipher, mac, size)
            res[s.name][0].append(whole)
            res[s.name][1].append(data)
            res[s.name][2].append(used / (size / 2**30))
    return res


def bench_upload(srv, cipher, mac, path, size, reps):
    """Client-to-server throughput: quelmo's demo "wc" subsystem, sshd's wc -c."""
    rates = []
    for _ in range(reps):
        opts = ["-c", cipher] + (["-m", mac] if mac else [])
        cmd = ("-s", "wc") if srv.name == "quelmo" else ("wc", "-c")
        with open(path, "rb") as f:
            t = time.perf_counter()
            r = subprocess.run(srv.ssh_args(*opts, cmd=cmd), stdin=f, capture_output=True, timeout=600)
            dt = time.perf_counter() - t
        if r.returncode != 0 or str(size) not in r.stdout.decode():
            raise RuntimeError("%s upload failed: %r %r" % (srv.name, r.stdout, r.stderr))
        rates.append(size / dt / 1e6)
    return rates


def bench_concurrent(srv, clients, seconds):
    done = [0]
    lock = threading.Lock()
    end = time.time() + seconds

    def worker():
        while time.time() < end:
            r = srv.ssh("-o", "KexAlgorithms=curve25519-sha256", "-o", "HostKeyAlgorithms=ssh-ed25519")
            if r.returncode == 0:
                with lock:
                    done[0] += 1

    ts = [threading.Thread(target=worker) for _ in range(clients)]
    t0 = time.time()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return done[0] / (time.time() - t0)


def rss_kib(pids):
    return benchlib.proc_sum(pids, "status", "VmRSS:")


def bench_after_downloads(srv, n, settle_s=5.0):
    """Resident memory (KiB) before n downloads through cat and settle_s after
    the last one; sshd is measured as its listening process and whatever
    children are left."""
    srv.ssh()  # one login first, so one-time set-up is not counted
    time.sleep(settle_s)
    before = rss_kib(srv.pids())
    for _ in range(n):
        r = srv.ssh("-c", "chacha20-poly1305@openssh.com", cmd=("cat", srv.cat_path), timeout=600)
        if r.returncode != 0:
            raise RuntimeError("%s cat failed: %s" % (srv.name, r.stderr.decode(errors="replace")))
    time.sleep(settle_s)
    return before, rss_kib(srv.pids())


def bench_idle_memory(srv, n):
    time.sleep(0.5)
    base = pss_kib(srv.pids())
    procs = []
    for _ in range(n):
        args = ["ssh", "-F", "/dev/null", "-N", "-p", str(srv.port), "-i", srv.client_key,
                "-o", "IdentitiesOnly=yes", "-o", "UserKnownHostsFile=" + srv.known_hosts,
                "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
                "%s@127.0.0.1" % srv.user]
        procs.append(subprocess.Popen(args, stdin=subprocess.DEVNULL))
    time.sleep(3 + n * 0.05)
    loaded = pss_kib(srv.pids())
    for p in procs:
        p.terminate()
    for p in procs:
        p.wait(10)
    return base, loaded


def stripped_size(path, work):
    out = os.path.join(work, os.path.basename(path) + ".stripped")
    subprocess.run(["strip", "-o", out, path], check=True)
    return os.path.getsize(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer repetitions and a smaller file")
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "RESULTS.md"))
    ap.add_argument("--demo", default=os.path.join(ROOT, "build", "default", "quelmo-demo"))
    ap.add_argument("--lib", default=os.path.join(ROOT, "build", "default", "libquelmo.so"))
    ap.add_argument("--only", default="login,transfer,concurrent,memory",
                    help="comma-separated sections: login, transfer, download, concurrent, memory, after-downloads")
    ap.add_argument("--ciphers", default="",
                    help="comma-separated subset of the transfer ciphers, a cipher or cipher+mac (default: all)")
    ap.add_argument("--downloads", type=int, default=10, help="downloads of after-downloads")
    ap.add_argument("--rounds", type=int, default=0, help="interleaved download rounds (default 5, 1 with --quick)")
    args = ap.parse_args()
    only = set(args.only.split(","))
    want_ciphers = set(c for c in args.ciphers.split(",") if c)
    n_login = 5 if args.quick else 20
    # A program may produce at most 256 MiB (the largest output cap).
    size = (64 if args.quick else 255 if {"after-downloads", "download"} & only else 240) * 1024 * 1024
    reps = 1 if args.quick else 3
    rounds = args.rounds or (1 if args.quick else 5)

    work, big, ck, rsa = benchlib.work_dir("quelmo-bench-", size >> 20)

    servers = [Quelmo(work, args.demo, ck + ".pub", rsa, big), OpenSSH(work, ck + ".pub", rsa, big)]
    rows = []
    try:
        kexes = ["curve25519-sha256", "diffie-hellman-group14-sha256", "diffie-hellman-group16-sha512"]
        supported = subprocess.run(["ssh", "-Q", "kex"], capture_output=True, text=True).stdout.split()
        for pq in ("sntrup761x25519-sha512@openssh.com", "mlkem768x25519-sha256"):
            if pq in supported:
                kexes.append(pq)
        for kex in kexes if "login" in only else []:
            for hk in ["ssh-ed25519", "rsa-sha2-512"]:
                res = {}
                for s in servers:
                    res[s.name] = bench_login(s, kex, hk, n_login)
                q, o = res["quelmo"], res["OpenSSH"]
                rows.append(("login wall ms, %s, %s" % (kex, hk), med(q[0]), spread(q[0]), med(o[0]), spread(o[0])))
                rows.append(("login server CPU ms, %s, %s" % (kex, hk), q[1], 0.0, o[1], 0.0))
        for cipher, mac in [("chacha20-poly1305@openssh.com", None), ("aes128-gcm@openssh.com", None),
                            ("aes256-gcm@openssh.com", None), ("aes128-ctr", "hmac-sha2-256-etm@openssh.com"),
                            ("aes128-ctr", "hmac-sha2-256")]:
            pair = cipher + ("+" + mac if mac else "")
            if not ({"transfer", "download"} & only) or (want_ciphers and cipher not in want_ciphers and pair not in want_ciphers):
                continue
            name = "%s%s" % (cipher, (" + " + mac) if mac else "")
            res = bench_throughput(servers, cipher, mac, size, rounds)
            q, o = res["quelmo"], res["OpenSSH"]
            rows.append(("download MB/s, " + name, med(q[0]), spread(q[0]), med(o[0]), spread(o[0])))
            rows.append(("download data-phase MB/s, " + name, med(q[1]), spread(q[1]), med(o[1]), spread(o[1])))
            rows.append(("download server CPU s/GiB, " + name, med(q[2]), spread(q[2]), med(o[2]), spread(o[2])))
            if "transfer" not in only:
                continue
            up = {s.name: bench_upload(s, cipher, mac, os.path.join(big, "big.bin"), size, reps) for s in servers}
            rows.append(("upload MB/s, " + name, med(up["quelmo"]), spread(up["quelmo"]),
                         med(up["OpenSSH"]), spread(up["OpenSSH"])))
        if "concurrent" in only:
            conc = {s.name: bench_concurrent(s, 16, 5 if args.quick else 10) for s in servers}
            rows.append(("logins/s, 16 concurrent clients", conc["quelmo"], 0.0, conc["OpenSSH"], 0.0))
        if "memory" in only:
            mem = {s.name: bench_idle_memory(s, 50) for s in servers}
            for s in servers:
                b, l = mem[s.name]
                mem[s.name] = (b, l, (l - b) / 50.0)
            rows.append(("PSS KiB, 0 sessions", mem["quelmo"][0], 0.0, mem["OpenSSH"][0], 0.0))
            rows.append(("PSS KiB, 50 idle sessions", mem["quelmo"][1], 0.0, mem["OpenSSH"][1], 0.0))
            rows.append(("PSS KiB per idle session", mem["quelmo"][2], 0.0, mem["OpenSSH"][2], 0.0))
            sshd = shutil.which("sshd") or "/usr/sbin/sshd"
            rows.append(("stripped size KiB (libquelmo.so vs sshd)", stripped_size(args.lib, work) / 1024, 0.0,
                         stripped_size(sshd, work) / 1024, 0.0))
        if "after-downloads" in only:
            n = args.downloads
            after = {s.name: bench_after_downloads(s, n) for s in servers}
            label = "RSS KiB %%s %d downloads of %d MiB" % (n, size >> 20)
            rows.append((label % "before", after["quelmo"][0], 0.0, after["OpenSSH"][0], 0.0))
            rows.append((label % "5 s after", after["quelmo"][1], 0.0, after["OpenSSH"][1], 0.0))
            rows.append(("RSS KiB kept after the downloads", after["quelmo"][1] - after["quelmo"][0], 0.0,
                         after["OpenSSH"][1] - after["OpenSSH"][0], 0.0))
    finally:
        for s in servers:
            try:
                s.stop()
            except Exception:
                pass
        shutil.rmtree(work, ignore_errors=True)

    out = ["# quelmo vs OpenSSH sshd", "",
           "Measured %s on %d cores, loopback, client `%s`%s." % (
               time.strftime("%Y-%m-%d"), os.cpu_count(),
               subprocess.run(["ssh", "-V"], capture_output=True, text=True).stderr.strip(),
               " (quick run)" if args.quick else ""),
           "", "| measure | quelmo median | quelmo spread | OpenSSH median | OpenSSH spread | ratio quelmo/OpenSSH |",
           "|---|---:|---:|---:|---:|---:|"]
    for label, qm, qs, om, os_ in rows:
        ratio = qm / om if om else float("nan")
        out.append("| %s | %.1f | %.1f | %.1f | %.1f | %.2f |" % (label, qm, qs, om, os_, ratio))
    text = "\n".join(out) + "\n"
    with open(args.out, "w") as f:
        f.write(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
