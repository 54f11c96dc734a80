"""Harness for the real-client tests: loads libquelmo.so with ctypes and
drives it through its exported interface only, exactly as a host would."""
import atexit
import ctypes as C
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

import pytest


def pytest_configure(config):
    # A sanitizer runtime preloaded into this interpreter (to host a sanitized
    # library) must not be inherited by the clients and tools the tests start.
    # Only an xdist controller keeps it, for the workers it starts.
    controller = not hasattr(config, "workerinput") and (config.getoption("numprocesses", None) or 0) > 0
    if not controller:
        os.environ.pop("LD_PRELOAD", None)


def sanitizer_runtimes():
    """The sanitizer runtimes this process was started with, for a child host of
    a sanitized library ("" without them): the variable itself is not inherited."""
    with open("/proc/self/maps") as f:
        found = {line.split()[-1] for line in f if "/libasan.so" in line or "/libubsan.so" in line}
    return ":".join(sorted(found))


HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def header_defaults():
    """The QUELMO_DEFAULT_* limits of the public header, keyed without the prefix."""
    with open(os.path.join(ROOT, "include", "quelmo.h")) as f:
        found = re.findall(r"^#define QUELMO_DEFAULT_(\w+) (\d+)\b", f.read(), re.M)
    return {name: int(value) for name, value in found}


# What reset() restores between tests: the limits a fresh library starts with.
DEFAULTS = header_defaults()


def lib_path():
    p = os.environ.get("QUELMO_LIB")
    if p:
        return p
    return os.path.join(ROOT, "build", "default", "libquelmo.so")


OPEN_FN = C.CFUNCTYPE(C.c_void_p, C.c_char_p, C.c_void_p, C.c_void_p)
DATA_FN = C.CFUNCTYPE(C.c_int32, C.c_void_p, C.POINTER(C.c_uint8), C.c_uint32, C.c_void_p)
CLOSE_FN = C.CFUNCTYPE(None, C.c_void_p, C.c_void_p)

_SIGS = {
    "quelmo_last_error": ([], C.c_char_p),
    "quelmo_version": ([], C.c_char_p),
    "quelmo_log_count": ([], C.c_int32),
    "quelmo_log_line": ([C.c_int32], C.c_char_p),
    "quelmo_log_to_stderr": ([C.c_int32], C.c_int32),
    "quelmo_start": ([C.c_char_p, C.c_int32, C.c_char_p, C.c_char_p], C.c_int32),
    "quelmo_stop": ([], None),
    "quelmo_is_running": ([], C.c_int32),
    "quelmo_port": ([], C.c_int32),
    "quelmo_session_count": ([], C.c_int32),
    "quelmo_host_fingerprint": ([], C.c_char_p),
    "quelmo_host_fingerprint_rsa": ([], C.c_char_p),
    "quelmo_host_pubkey_line": ([], C.c_char_p),
    "quelmo_allow_cidr": ([C.c_char_p], C.c_int32),
    "quelmo_clear_cidr": ([], C.c_int32),
    "quelmo_rate_refused": ([], C.c_int64),
    "quelmo_set_limits": ([C.c_int32, C.c_int32, C.c_int32], C.c_int32),
    "quelmo_set_rekey_limits": ([C.c_int64, C.c_int32], C.c_int32),
    "quelmo_add_user_password": ([C.c_char_p, C.c_char_p], C.c_int32),
    "quelmo_add_user_key": ([C.c_char_p, C.c_char_p], C.c_int32),
    "quelmo_remove_user": ([C.c_char_p], C.c_int32),
    "quelmo_clear_users": ([], C.c_int32),
    "quelmo_set_guest": ([C.c_int32], C.c_int32),
    "quelmo_channel_write": ([C.c_void_p, C.c_char_p, C.c_int32], C.c_int32),
    "quelmo_channel_close": ([C.c_void_p, C.c_int32], C.c_int32),
    "quelmo_register_subsystem": ([C.c_char_p, OPEN_FN, DATA_FN, CLOSE_FN, C.c_void_p], C.c_int32),
    "quelmo_unregister_subsystem": ([C.c_char_p], C.c_int32),
    "quelmo_add_root": ([C.c_char_p, C.c_char_p], C.c_int32),
    "quelmo_remove_root": ([C.c_char_p], C.c_int32),
    "quelmo_root_count": ([], C.c_int32),
    "quelmo_exec_enable": ([C.c_int32], C.c_int32),
    "quelmo_exec_allow": ([C.c_char_p, C.c_char_p, C.c_char_p], C.c_int32),
    "quelmo_exec_clear": ([], C.c_int32),
    "quelmo_exec_limits": ([C.c_int32, C.c_int32], C.c_int32),
    "quelmo_exec_check": ([C.c_char_p, C.c_char_p], C.c_int32),
    "quelmo_exec_last_argv": ([], C.c_char_p),
    "quelmo_selftest": ([], C.c_int32),
}

_LIB = None


def load_lib():
    global _LIB
    if _LIB is None:
        path = lib_path()
        if not os.path.exists(path):
            pytest.skip("libquelmo.so not built at %s (set QUELMO_LIB)" % path)
        lib = C.CDLL(path)
        for name, (args, res) in _SIGS.items():
            f = getattr(lib, name)
            f.argtypes = args
            f.restype = res
        _LIB = lib
    return _LIB


def _b(s):
    if s is None:
        return None
    return s if isinstance(s, bytes) else str(s).encode()


_SESSION_RSA = {}


def session_rsa_key():
    """A 3072-bit RSA host key in OpenSSH format, made once per test process."""
    if "path" not in _SESSION_RSA:
        d = tempfile.mkdtemp(prefix="quelmo-rsahost-")
        p = os.path.join(d, "rsa_host")
        subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "3072", "-N", "", "-C", "", "-f", p],
                       check=True, stdout=subprocess.DEVNULL)
        _SESSION_RSA["path"] = p
        _SESSION_RSA["dir"] = d
        atexit.register(shutil.rmtree, d, True)
    return _SESSION_RSA["path"]


class Quelmo:
    def __init__(self, lib, tmpdir):
        self.lib = lib
        self.tmpdir = tmpdir
        self.hostkey_path = os.path.join(tmpdir, "hostkey")
        self.rsa_path = None
        self.port = 0
        self._keep = []          # ctypes callbacks must outlive the registration
        self._subsystems = []
        self._roots = []
        self._log_acc = []
        self._log_lock = threading.Lock()
        self.sessions = {}       # echo/session contexts by id
        self._next_ctx = 1
        # The ring outlives a test: this test's lines are those after this point.
        self.log()
        self._base = len(self._log_acc)

    # ---- lifecycle ----
    def start(self, rsa=False, bind="127.0.0.1", port=0):
        if rsa is True:
            self.rsa_path = session_rsa_key()
        elif rsa:
            self.rsa_path = rsa
        else:
            self.rsa_path = None
        rc = self.lib.quelmo_start(_b(bind), port, _b(self.hostkey_path), _b(self.rsa_path))
        assert rc == 0, "quelmo_start failed: %d %s" % (rc, self.last_error())
        self.port = self.lib.quelmo_port()
        return rc

    def stop(self):
        self.lib.quelmo_stop()

    def last_error(self):
        return (self.lib.quelmo_last_error() or b"").decode(errors="replace")

    # ---- log ----
    def _ring(self):
        # Lines are read one call at a time; a full ring that moves on during
        # the reads gives a torn copy, which the overlap join below would
        # take for new lines (old ones would match again).  Two equal reads
        # in a row are a consistent copy.
        prev = None
        for _ in range(50):
            n = self.lib.quelmo_log_count()
            ring = [(self.lib.quelmo_log_line(i) or b"").decode(errors="replace") for i in range(n)]
            if ring == prev:
                break
            prev = ring
        return ring

    def log(self):
        """Every line logged since this test began (the ring itself holds 256)."""
        with self._log_lock:
            ring = self._ring()
            acc = self._log_acc
            # Join the ring onto what was seen before at the longest overlap.
            best = 0
            for k in range(min(len(acc), len(ring)), 0, -1):
                if acc[len(acc) - k:] == ring[:k]:
                    best = k
                    break
            self._log_acc = acc + ring[best:]
            return self._log_acc[getattr(self, "_base", 0):]

    def log_mark(self):
        return len(self.log())

    def log_since(self, mark):
        return self.log()[mark:]

    def wait_log(self, regex, timeout=10, since=0):
        deadline = time.time() + timeout
        rx = re.compile(regex)
        while True:
            lines = self.log()[since:]
            for line in lines:
                if rx.search(line):
                    return line
            if time.time() > deadline:
                raise AssertionError("no log line matches %r within %ss; log:\n%s"
                                     % (regex, timeout, "\n".join(lines[-60:])))
            time.sleep(0.02)

    def wait_sessions(self, n=0, timeout=10):
        deadline = time.time() + timeout
        while self.lib.quelmo_session_count() != n:
            if time.time() > deadline:
                raise AssertionError("session count stayed %d" % self.lib.quelmo_session_count())
            time.sleep(0.02)

    # ---- identity ----
    def fingerprint(self):
        return self.lib.quelmo_host_fingerprint().decode()

    def fingerprint_rsa(self):
        return self.lib.quelmo_host_fingerprint_rsa().decode()

    def pubkey_line(self):
        return self.lib.quelmo_host_pubkey_line().decode()

    def known_hosts(self):
        path = os.path.join(self.tmpdir, "known_hosts")
        host = "[127.0.0.1]:%d" % self.port
        kt, b64 = self.pubkey_line().split()[:2]
        lines = ["%s %s %s" % (host, kt, b64)]
        if self.rsa_path:
            with open(self.rsa_path + ".pub") as f:
                rt, rb = f.read().split()[:2]
            lines.append("%s %s %s" % (host, rt, rb))
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    # ---- configuration wrappers ----
    def add_user_password(self, u, p):
        return self.lib.quelmo_add_user_password(_b(u), _b(p))

    def add_user_key(self, u, line):
        return self.lib.quelmo_add_user_key(_b(u), _b(line))

    def remove_user(self, u):
        return self.lib.quelmo_remove_user(_b(u))

    def set_guest(self, on):
        return self.lib.quelmo_set_guest(1 if on else 0)

    def allow_cidr(self, s):
        return self.lib.quelmo_allow_cidr(_b(s))

    def set_limits(self, max_conns, idle_s, grace_s):
        return self.lib.quelmo_set_limits(max_conns, idle_s, grace_s)

    def set_rekey_limits(self, nbytes, seconds):
        return self.lib.quelmo_set_rekey_limits(nbytes, seconds)

    def add_root(self, name, path):
        rc = self.lib.quelmo_add_root(_b(name), _b(path))
        if rc == 0:
            self._roots.append(name)
        return rc

    def remove_root(self, name):
        return self.lib.quelmo_remove_root(_b(name))

    def exec_enable(self, on):
        return self.lib.quelmo_exec_enable(1 if on else 0)

    def exec_allow(self, user, prog, pattern):
        return self.lib.quelmo_exec_allow(_b(user), _b(prog), _b(pattern))

    def exec_limits(self, ms, cap):
        return self.lib.quelmo_exec_limits(ms, cap)

    def exec_check(self, user, cmd):
        return self.lib.quelmo_exec_check(_b(user), _b(cmd))

    def exec_last_argv(self):
        return self.lib.quelmo_exec_last_argv().decode(errors="replace")

    # ---- subsystems ----
    def register_subsystem(self, name, open_fn, data_fn, close_fn=None):
        o = OPEN_FN(open_fn)
        d = DATA_FN(data_fn)
        c = CLOSE_FN(close_fn) if close_fn else CLOSE_FN()
        self._keep.append((o, d, c))
        rc = self.lib.quelmo_register_subsystem(_b(name), o, d, c, None)
        if rc == 0:
            self._subsystems.append(name)
        return rc

    def write(self, ch, data):
        return self.lib.quelmo_channel_write(ch, bytes(data), len(data))

    def close_channel(self, ch, status):
        return self.lib.quelmo_channel_close(ch, status)

    def new_ctx(self, obj):
        cid = self._next_ctx
        self._next_ctx += 1
        self.sessions[cid] = obj
        return cid

    def echo_subsystem(self, name="echo"):
        """Every byte is written back; end of input closes with status 0."""
        events = []

        def on_open(user, ch, _p):
            ctx = self.new_ctx({"ch": ch, "user": user.decode(), "bytes": 0, "closed": 0, "eof": 0})
            events.append(("open", ctx))
            return ctx

        def on_data(ctx, data, n, _p):
            s = self.sessions[ctx]
            if n == 0:
                s["eof"] += 1
                events.append(("eof", ctx))
                self.close_channel(s["ch"], 0)
                return 0
            buf = C.string_at(data, n)
            s["bytes"] += n
            rc = self.write(s["ch"], buf)
            return 0 if rc == n else -1

        def on_close(ctx, _p):
            self.sessions[ctx]["closed"] += 1
            events.append(("close", ctx))

        rc = self.register_subsystem(name, on_open, on_data, on_close)
        assert rc == 0, self.last_error()
        return events

    # ---- reset between tests ----
    def reset(self):
        lib = self.lib
        lib.quelmo_stop()
        lib.quelmo_clear_users()
        lib.quelmo_set_guest(0)
        lib.quelmo_clear_cidr()
        lib.quelmo_exec_enable(0)
        lib.quelmo_exec_clear()
        d = DEFAULTS
        lib.quelmo_exec_limits(d["EXEC_TIMEOUT_MS"], d["EXEC_OUTPUT_CAP"])
        lib.quelmo_set_limits(d["MAX_CONNS"], d["IDLE_TIMEOUT_S"], d["LOGIN_GRACE_S"])
        lib.quelmo_set_rekey_limits(d["REKEY_BYTES"], d["REKEY_SECONDS"])
        for name in self._roots:
            lib.quelmo_remove_root(_b(name))
        self._roots = []
        for name in self._subsystems:
            lib.quelmo_unregister_subsystem(_b(name))
        self._subsystems = []


@pytest.fixture
def qm():
    lib = load_lib()
    tmp = tempfile.mkdtemp(prefix="quelmo-it-")
    q = Quelmo(lib, tmp)
    q.reset()
    try:
        yield q
    finally:
        q.reset()
        shutil.rmtree(tmp, ignore_errors=True)


@pytest.fixture(scope="session")
def client_keys():
    d = tempfile.mkdtemp(prefix="quelmo-ck-")
    out = {}
    for name, args in (("ed25519", ["-t", "ed25519"]), ("rsa", ["-t", "rsa", "-b", "3072"]),
                       ("rsa2048", ["-t", "rsa", "-b", "2048"])):
        p = os.path.join(d, "id_" + name)
        subprocess.run(["ssh-keygen", "-q", "-N", "", "-C", "test-" + name, "-f", p] + args,
                       check=True, stdout=subprocess.DEVNULL)
        with open(p + ".pub") as f:
            out[name] = (p, f.read().strip())
    yield out
    shutil.rmtree(d, ignore_errors=True)


def ssh_base(qm, user, *opts):
    return ["ssh", "-F", "/dev/null", "-p", str(qm.port),
            "-o", "UserKnownHostsFile=" + qm.known_hosts(),
            "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes",
            "-o", "ConnectTimeout=10", "-o", "LogLevel=ERROR"] + list(opts) + ["%s@127.0.0.1" % user]


def have(cmd):
    return shutil.which(cmd) is not None
