#!/usr/bin/python3
"""Memory of quelmo's demo host after concurrent load: does what the
connections used come back once they are closed?

usage: bench/memory.py [--demo build/default/quelmo-demo] [--out FILE]
                       [--parallel 8] [--idle 100] [--sequential 4] [--settle 5]
                       [--size-mib 255] [--loads parallel,idle,sequential] [--sshd]

Each load runs against a host of its own, started fresh:

  parallel    N downloads of the big file through cat at the same time
  idle        N sessions (ssh -N) opened, held, then all closed
  sequential  N downloads one after the other

For each: the host's RSS fresh (started, nothing connected), at the peak of
the load, and --settle seconds after the last client has gone.  The idle load
also gives the PSS each held session costs.  With --sshd the idle-session PSS
of OpenSSH's sshd (its listener and session processes) is measured beside it.
The figures are read from /proc: VmRSS of /proc/PID/status, Pss of
/proc/PID/smaps_rollup.
"""
import argparse
import os
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
import compare  # noqa: E402  (the server classes and /proc readers)

ROOT = compare.ROOT


def rss(srv):
    return compare.rss_kib(srv.pids())


def pss(srv):
    return compare.pss_kib(srv.pids())


def download(srv, size):
    r = srv.ssh("-c", "aes128-gcm@openssh.com", cmd=("cat", srv.cat_path), timeout=600)
    if r.returncode != 0:
        raise RuntimeError("%s cat failed: %s" % (srv.name, r.stderr.decode(errors="replace")))


class Peak:
    """Largest RSS seen while a load runs, sampled every 50 ms."""

    def __init__(self, srv):
        self.srv, self.peak, self.stop = srv, 0, False
        self.t = threading.Thread(target=self.run)
        self.t.start()

    def run(self):
        while not self.stop:
            self.peak = max(self.peak, rss(self.srv))
            time.sleep(0.05)

    def finish(self):
        self.stop = True
        self.t.join()
        return self.peak


def load_parallel(srv, n, size):
    errors = []

    def one():
        try:
            download(srv, size)
        except Exception as e:  # reported after the join
            errors.append(e)

    ts = [threading.Thread(target=one) for _ in range(n)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    if errors:
        raise errors[0]


def load_sequential(srv, n, size):
    for _ in range(n):
        download(srv, size)


def idle_args(srv):
    return ["ssh", "-F", "/dev/null", "-N", "-p", str(srv.port), "-i", srv.client_key,
            "-o", "IdentitiesOnly=yes", "-o", "UserKnownHostsFile=" + srv.known_hosts,
            "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
            "%s@127.0.0.1" % srv.user]


def load_idle(srv, n):
    """Opens n sessions, waits until they are all logged in (bounded), and
    returns (sessions held, PSS KiB with them, PSS KiB before)."""
    base = pss(srv)
    procs = []
    for _ in range(n):
        procs.append(subprocess.Popen(idle_args(srv), stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.02)  # under the pre-authentication rate limit's burst
    # A held session shows as an established connection of the server's port;
    # wait for all of them, or for 30 s.
    end = time.time() + 30
    held = 0
    while time.time() < end:
        held = established(srv.port)
        if held >= n:
            break
        time.sleep(0.2)
    time.sleep(1.0)
    loaded = pss(srv)
    alive = sum(1 for p in procs if p.poll() is None)
    for p in procs:
        p.terminate()
    for p in procs:
        p.wait(10)
    return min(held, alive), loaded, base


def established(port):
    out = subprocess.run(["ss", "-Htn", "state", "established", "( sport = :%d )" % port],
                         capture_output=True, text=True).stdout
    return len([l for l in out.splitlines() if l.strip()])


def wait_closed(srv, timeout=30):
    end = time.time() + timeout
    while time.time() < end and established(srv.port) > 0:
        time.sleep(0.1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--demo", default=os.path.join(ROOT, "build", "default", "quelmo-demo"))
    ap.add_argument("--out", default="")
    ap.add_argument("--parallel", type=int, default=8)
    ap.add_argument("--idle", type=int, default=100)
    ap.add_argument("--sequential", type=int, default=4)
    ap.add_argument("--settle", type=float, default=5.0)
    ap.add_argument("--size-mib", type=int, default=255)
    ap.add_argument("--loads", default="parallel,idle,sequential", help="which loads, comma-separated")
    ap.add_argument("--sshd", action="store_true", help="also the idle-session PSS of OpenSSH's sshd")
    args = ap.parse_args()
    size = args.size_mib << 20

    work, big, ck, rsa = benchlib.work_dir("quelmo-mem-", args.size_mib)

    rows = []
    per_session = {}
    loads = [
        ("parallel", "%d parallel downloads of %d MiB" % (args.parallel, args.size_mib),
         lambda s: load_parallel(s, args.parallel, size)),
        ("idle", "%d idle sessions opened and closed" % args.idle, None),
        ("sequential", "%d sequential downloads of %d MiB" % (args.sequential, args.size_mib),
         lambda s: load_sequential(s, args.sequential, size)),
    ]
    try:
        for key, label, fn in loads:
            if key not in args.loads.split(","):
                continue
            srv = compare.Quelmo(work, args.demo, ck + ".pub", rsa, big)
            try:
                time.sleep(1.0)
                fresh = rss(srv)
                peak = Peak(srv)
                if fn:
                    fn(srv)
                else:
                    held, loaded, base = load_idle(srv, args.idle)
                    per_session["quelmo"] = (held, loaded, base)
                top = peak.finish()
                wait_closed(srv)
                time.sleep(args.settle)
                after = rss(srv)
                rows.append((label, fresh, top, after))
            finally:
                srv.stop()
        if args.sshd:
            o = compare.OpenSSH(work, ck + ".pub", rsa, big)
            try:
                time.sleep(1.0)
                held, loaded, base = load_idle(o, args.idle)
                per_session["OpenSSH"] = (held, loaded, base)
            finally:
                o.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    out = ["# quelmo memory after load", "",
           "Measured %s on %d cores, loopback, client `%s`; RSS of the demo host (`%s`), %g s settle." % (
               time.strftime("%Y-%m-%d"), os.cpu_count(),
               subprocess.run(["ssh", "-V"], capture_output=True, text=True).stderr.strip(),
               os.path.relpath(args.demo, ROOT), args.settle),
           "", "| load | RSS KiB fresh | RSS KiB peak | RSS KiB %g s after | kept KiB |" % args.settle,
           "|---|---:|---:|---:|---:|"]
    for label, fresh, top, after in rows:
        out.append("| %s | %d | %d | %d | %d |" % (label, fresh, top, after, after - fresh))
    out += ["", "| server | idle sessions held | PSS KiB before | PSS KiB with them | PSS KiB per session |",
            "|---|---:|---:|---:|---:|"]
    for name, (held, loaded, base) in per_session.items():
        out.append("| %s | %d | %d | %d | %.1f |" % (name, held, base, loaded,
                                                    (loaded - base) / held if held else float("nan")))
    text = "\n".join(out) + "\n"
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
