"""What the benchmark scripts share: sums read from /proc, and the private
folder a run serves its big file and keys from."""
import os
import subprocess
import tempfile


def proc_sum(pids, name, key):
    """The sum over pids of the number after key ("VmRSS:", "Pss:",
    "Threads:") in /proc/PID/name; a process gone meanwhile adds nothing."""
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/%s" % (p, name)) as f:
                for line in f:
                    if line.startswith(key):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def work_dir(prefix, size_mib):
    """A fresh folder for one run, readable by the servers' users: bigroot/big.bin
    of size_mib random MiB, a client key id_ed25519 and an RSA host key
    rsa_host.  Returns (work, bigroot, client key, host key)."""
    work = tempfile.mkdtemp(prefix=prefix)
    big = os.path.join(work, "bigroot")
    os.makedirs(big)
    with open(os.path.join(big, "big.bin"), "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(size_mib):
            f.write(block)
    ck = os.path.join(work, "id_ed25519")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ck], check=True)
    rsa = os.path.join(work, "rsa_host")
    subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "3072", "-N", "", "-f", rsa], check=True)
    os.chmod(work, 0o755)
    return work, big, ck, rsa
