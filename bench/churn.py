#!/usr/bin/python3
"""Leak-free churn: many connect, key exchange, login, exec, close cycles
against the demo host; reports resident memory after the first 100 cycles
and at the end, and the server's descriptor and thread counts.

usage: bench/churn.py [--cycles 10000] [--parallel 16] [--demo build/default/quelmo-demo]
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cycles", type=int, default=10000)
    ap.add_argument("--parallel", type=int, default=16)
    ap.add_argument("--demo", default=os.path.join(ROOT, "build", "default", "quelmo-demo"))
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="quelmo-churn-")
    key = os.path.join(work, "id")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    user = os.environ.get("USER") or "churn"
    srv = subprocess.Popen([a.demo, "--quiet", "--port", "0", "--data", os.path.join(work, "data"),
                            "--no-default-user", "--user", user, "--authorized-keys", key + ".pub",
                            "--allow", "*:/bin/echo:@word", "--max-conns", "64"],
                           stdout=subprocess.PIPE, text=True)
    port = kh = None
    for _ in range(20):
        line = srv.stdout.readline()
        if " port " in line and port is None:
            port = int(line.rsplit(" ", 1)[1])
        if line.startswith("known_hosts line:"):
            kh = line.split(":", 1)[1].strip()
            break
    khf = os.path.join(work, "known_hosts")
    with open(khf, "w") as f:
        f.write(kh + "\n")
    base = ["ssh", "-F", "/dev/null", "-p", str(port), "-i", key, "-o", "IdentitiesOnly=yes",
            "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=" + khf, "-o", "StrictHostKeyChecking=yes",
            "-o", "LogLevel=ERROR", "%s@127.0.0.1" % user, "echo", "ok"]

    fd0, th0 = fds(srv.pid), status(srv.pid, "Threads")
    done = [0]
    failures = [0]
    lock = threading.Lock()
    marks = {}

    def worker():
        while True:
            with lock:
                if done[0] >= a.cycles:
                    return
                done[0] += 1
                n = done[0]
            r = subprocess.run(base, capture_output=True, timeout=60)
            if r.returncode != 0 or r.stdout != b"ok\n":
                with lock:
                    failures[0] += 1
            if n == 100:
                time.sleep(0.2)
                marks["rss100"] = status(srv.pid, "VmRSS")

    t0 = time.time()
    ts = [threading.Thread(target=worker) for _ in range(a.parallel)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    elapsed = time.time() - t0
    time.sleep(1.0)
    rss_end = status(srv.pid, "VmRSS")
    fd1, th1 = fds(srv.pid), status(srv.pid, "Threads")
    srv.send_signal(signal.SIGTERM)
    srv.wait(20)
    shutil.rmtree(work, ignore_errors=True)
    rss100 = marks.get("rss100", -1)
    print("cycles %d in %.1f s (%.0f/s), failures %d" % (a.cycles, elapsed, a.cycles / elapsed, failures[0]))
    print("RSS after 100 cycles %d KiB, at the end %d KiB, growth %d KiB" % (rss100, rss_end, rss_end - rss100))
    print("descriptors %d -> %d, threads %d -> %d" % (fd0, fd1, th0, th1))
    ok = failures[0] == 0 and rss_end - rss100 <= 1024 and fd1 == fd0 and th1 == th0
    print("churn: %s" % ("ok" if ok else "NOT ok"))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
