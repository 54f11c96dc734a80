// Landlock confinement, the socket filter, the shedding of capabilities and the
// close_range shortcut. Several are raw system calls (Bionic has no wrappers),
// so each runs only after a throwaway child made it and lived: a seccomp filter
// that forbids one kills the caller with SIGSYS.
#include "exec/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// The kernel's numbers and layouts, spelled here so that no recent kernel
// header is needed to build.
#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#endif
#ifndef __NR_landlock_add_rule
#define __NR_landlock_add_rule 445
#endif
#ifndef __NR_landlock_restrict_self
#define __NR_landlock_restrict_self 446
#endif
#ifndef __NR_close_range
#define __NR_close_range 436
#endif
#ifndef PR_SET_NO_NEW_PRIVS
#define PR_SET_NO_NEW_PRIVS 38
#endif
#ifndef PR_CAP_AMBIENT
#define PR_CAP_AMBIENT 47
#define PR_CAP_AMBIENT_CLEAR_ALL 4
#endif

namespace {

enum : uint64_t {
  LL_EXECUTE = 1ull << 0,
  LL_WRITE_FILE = 1ull << 1,
  LL_READ_FILE = 1ull << 2,
  LL_READ_DIR = 1ull << 3,
  LL_REMOVE_DIR = 1ull << 4,
  LL_REMOVE_FILE = 1ull << 5,
  LL_MAKE_CHAR = 1ull << 6,
  LL_MAKE_DIR = 1ull << 7,
  LL_MAKE_REG = 1ull << 8,
  LL_MAKE_SOCK = 1ull << 9,
  LL_MAKE_FIFO = 1ull << 10,
  LL_MAKE_BLOCK = 1ull << 11,
  LL_MAKE_SYM = 1ull << 12,
  LL_REFER = 1ull << 13,      // ABI 2
  LL_TRUNCATE = 1ull << 14,   // ABI 3
  LL_IOCTL_DEV = 1ull << 15,  // ABI 5
  LL_RESOLVE_UNIX = 1ull << 16,  // ABI 9: connecting to pathname unix sockets
};
// Network rights: TCP from ABI 4, UDP in later kernels (probed, not assumed).
enum : uint64_t {
  LL_NET_BIND_TCP = 1ull << 0,
  LL_NET_CONNECT_TCP = 1ull << 1,
  LL_NET_BIND_UDP = 1ull << 2,
  LL_NET_CONNECT_SEND_UDP = 1ull << 3,
};
enum : uint64_t { LL_SCOPE_ABSTRACT_UNIX = 1ull << 0, LL_SCOPE_SIGNAL = 1ull << 1 };
enum { LL_CREATE_RULESET_VERSION = 1, LL_RULE_PATH_BENEATH = 1 };

// Sized by what the kernel knows: the first member alone before ABI 4, the
// scopes from ABI 6.
struct ll_ruleset_attr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

size_t s_attr_size(int32_t abi) {
  if (abi >= 6)
    return sizeof(ll_ruleset_attr);
  if (abi >= 4)
    return offsetof(ll_ruleset_attr, scoped);
  return offsetof(ll_ruleset_attr, handled_access_net);
}

struct __attribute__((packed)) ll_path_beneath {
  uint64_t allowed_access;
  int32_t parent_fd;
};

// Rights that may be granted on a file that is not a folder.
const uint64_t LL_FILE_RIGHTS =
    LL_EXECUTE | LL_WRITE_FILE | LL_READ_FILE | LL_TRUNCATE | LL_IOCTL_DEV;

const uint64_t LL_SYSTEM = LL_READ_FILE | LL_READ_DIR | LL_EXECUTE;
const uint64_t LL_DEVNULL = LL_READ_FILE | LL_WRITE_FILE | LL_TRUNCATE | LL_IOCTL_DEV;
// Beneath a folder root: everything a program does with files, but no running
// of what a client may have written there and no device nodes.
const uint64_t LL_ROOT_DIR = LL_READ_FILE | LL_WRITE_FILE | LL_READ_DIR | LL_REMOVE_DIR |
                             LL_REMOVE_FILE | LL_MAKE_DIR | LL_MAKE_REG | LL_MAKE_SOCK |
                             LL_MAKE_FIFO | LL_MAKE_SYM | LL_REFER | LL_TRUNCATE;
const uint64_t LL_ROOT_FILE = LL_READ_FILE | LL_WRITE_FILE | LL_TRUNCATE;
const uint64_t LL_PROGRAM = LL_READ_FILE | LL_EXECUTE;
const uint64_t LL_PROC_SELF = LL_READ_FILE | LL_READ_DIR;

// The folders programs and their libraries are loaded from, read-only.
#ifdef __ANDROID__
const char *const SYSTEM_DIRS[] = {"/system", "/apex", "/vendor", "/product", "/odm"};
#else
const char *const SYSTEM_DIRS[] = {"/usr", "/bin", "/lib", "/lib64", "/lib32", "/libx32", "/etc"};
#endif

// Devices that give data and hold none, read-only.
const char *const DATA_DEVICES[] = {"/dev/zero", "/dev/urandom"};

uint64_t s_handled(int32_t abi) {
  uint64_t h = (LL_MAKE_SYM << 1) - 1;  // ABI 1: execute up to make-symlink
  if (abi >= 2)
    h |= LL_REFER;
  if (abi >= 3)
    h |= LL_TRUNCATE;
  if (abi >= 5)
    h |= LL_IOCTL_DEV;
  // Handled and granted nowhere: a program reaches no socket file the host or
  // the system made, only those it made itself.
  if (abi >= 9)
    h |= LL_RESOLVE_UNIX;
  return h;
}

// ---- the socket filter ----

// A program has no business with the network (the library forwards nothing):
// every socket but a unix one is refused with EACCES, whatever Landlock
// handles. A filter cannot read memory, so the 32-bit multiplexer is refused
// whole; other calls pass.
#if defined(__x86_64__)
#define SB_ARCH AUDIT_ARCH_X86_64
#define SB_COMPAT_ARCH AUDIT_ARCH_I386
enum { SB_COMPAT_SOCKET = 359, SB_COMPAT_SOCKETPAIR = 360, SB_COMPAT_SOCKETCALL = 102 };
#define SB_X32_MASK 0xbfffffffu  // x32 numbers carry bit 30; fold them onto the native ones
#elif defined(__aarch64__)
#define SB_ARCH AUDIT_ARCH_AARCH64
#define SB_COMPAT_ARCH AUDIT_ARCH_ARM
enum { SB_COMPAT_SOCKET = 281, SB_COMPAT_SOCKETPAIR = 288, SB_COMPAT_SOCKETCALL = 0x7fffffff };
#define SB_X32_MASK 0xffffffffu
#endif

#ifdef SB_ARCH
#define SB_STMT(code, k) {(unsigned short)(code), 0, 0, (unsigned)(k)}
#define SB_JEQ(k, t, f) {(unsigned short)(BPF_JMP | BPF_JEQ | BPF_K), (t), (f), (unsigned)(k)}
const sock_filter SOCKET_FILTER[] = {
    /* 0 */ SB_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    /* 1 */ SB_JEQ(SB_ARCH, 0, 7),
    /* 2 */ SB_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    /* 3 */ SB_STMT(BPF_ALU | BPF_AND | BPF_K, SB_X32_MASK),
    /* 4 */ SB_JEQ(__NR_socket, 1, 0),
    /* 5 */ SB_JEQ(__NR_socketpair, 0, 12),
    // socket or socketpair: the family is the low half of the first argument
    /* 6 */ SB_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
    /* 7 */ SB_JEQ(AF_UNIX, 10, 0),
    /* 8 */ SB_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
    // not the native architecture: the compatible one, else let it pass
    /* 9 */ SB_JEQ(SB_COMPAT_ARCH, 0, 8),
    /* 10 */ SB_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    /* 11 */ SB_JEQ(SB_COMPAT_SOCKETCALL, 5, 0),
    /* 12 */ SB_JEQ(SB_COMPAT_SOCKET, 1, 0),
    /* 13 */ SB_JEQ(SB_COMPAT_SOCKETPAIR, 0, 4),
    /* 14 */ SB_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
    /* 15 */ SB_JEQ(AF_UNIX, 2, 0),
    /* 16 */ SB_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
    /* 17 */ SB_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    /* 18 */ SB_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};
#undef SB_STMT
#undef SB_JEQ
#endif

int s_install_filter() {
#ifdef SB_ARCH
  sock_fprog prog = {(unsigned short)(sizeof SOCKET_FILTER / sizeof SOCKET_FILTER[0]),
                     (sock_filter *)SOCKET_FILTER};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0 ? 0 : -1;
#else
  return -1;
#endif
}

// ---- capabilities ----

// The kernel's own layout (version 3: two 32-bit words per set).
enum { CAP_V3 = 0x20080522 };
struct cap_header {
  uint32_t version;
  int pid;
};
struct cap_data {
  uint32_t effective, permitted, inheritable;
};

int s_has_caps() {
  cap_header h = {CAP_V3, 0};
  cap_data d[2];
  memset(d, 0, sizeof d);
  if (syscall(__NR_capget, &h, d) != 0)
    return 0;
  for (int i = 0; i < 2; i++)
    if (d[i].effective || d[i].permitted || d[i].inheritable)
      return 1;
  return prctl(PR_CAP_AMBIENT, 3 /* PR_CAP_AMBIENT_IS_SET */, 0, 0, 0) > 0;
}

// Bounding set first (that needs CAP_SETPCAP, still held), then ambient, then
// the three sets themselves.
int s_drop_caps() {
  for (int cap = 0; cap < 64; cap++)
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
      return -1;
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  cap_header h = {CAP_V3, 0};
  cap_data d[2];
  memset(d, 0, sizeof d);
  return syscall(__NR_capset, &h, d) == 0 ? 0 : -1;
}

pthread_once_t s_once = PTHREAD_ONCE_INIT;
pthread_mutex_t s_mu = PTHREAD_MUTEX_INITIALIZER;  // guards the two below only
sandbox_caps s_probed;
sandbox_caps s_forced;
int s_is_forced;

enum { PROBE_LANDLOCK, PROBE_CLOSE_RANGE, PROBE_NET, PROBE_SECCOMP, PROBE_CAPS };

// Whether the kernel takes a ruleset handling these network rights.
int s_net_ok(uint64_t net) {
  ll_ruleset_attr attr = {LL_READ_FILE, net, 0};
  int rs = (int)syscall(__NR_landlock_create_ruleset, &attr, s_attr_size(4), 0u);
  if (rs < 0)
    return 0;
  close(rs);
  return 1;
}

// Runs one probe in a throwaway child: its exit status, or -1 if it died.
int s_probe_child(int which) {
  pid_t pid = fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    if (which == PROBE_NET) {
      // Which network rights a ruleset may handle: bit 0 TCP, bit 1 UDP.
      int got = s_net_ok(LL_NET_BIND_TCP | LL_NET_CONNECT_TCP) ? 1 : 0;
      if (got && s_net_ok(LL_NET_BIND_UDP | LL_NET_CONNECT_SEND_UDP))
        got |= 2;
      _exit(got);
    }
    if (which == PROBE_SECCOMP) {
      // The filter as a child installs it, then what it must refuse and keep.
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || s_install_filter() != 0)
        _exit(0);
      int in = socket(AF_INET, SOCK_STREAM, 0);
      int refused = in < 0 && errno == EACCES;
      int in6 = socket(AF_INET6, SOCK_DGRAM, 0);
      int un = socket(AF_UNIX, SOCK_STREAM, 0);
      _exit(refused && in6 < 0 && un >= 0 ? 1 : 0);
    }
    if (which == PROBE_CAPS)
      _exit(s_has_caps() && s_drop_caps() == 0 && !s_has_caps() ? 1 : 0);
    if (which == PROBE_LANDLOCK) {
      // Every call a start makes, in the order it makes them: a filter that
      // allows one but forbids another must not kill a real start later.
      long v = syscall(__NR_landlock_create_ruleset, nullptr, 0, LL_CREATE_RULESET_VERSION);
      if (v <= 0 || v >= 100)
        _exit(0);
      ll_ruleset_attr attr = {LL_READ_FILE, 0, 0};
      int rs = (int)syscall(__NR_landlock_create_ruleset, &attr, s_attr_size(1), 0u);
      ll_path_beneath pb = {LL_READ_FILE, open("/", O_PATH | O_CLOEXEC)};
      if (rs < 0 || pb.parent_fd < 0 ||
          syscall(__NR_landlock_add_rule, rs, LL_RULE_PATH_BENEATH, &pb, 0) != 0 ||
          prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          syscall(__NR_landlock_restrict_self, rs, 0u) != 0)
        _exit(0);
      _exit((int)v);
    }
    // Closes nothing that exists: the child has no descriptor that high.
    _exit(syscall(__NR_close_range, 0x7ffffff0u, 0x7ffffff1u, 0u) == 0 ? 1 : 0);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int s_restrict(int ruleset_fd);

void s_probe_once() {
  s_probed = sandbox_probe();
}

// A rule on an open object: what fd names now, not what a path names later.
int s_add_fd(int ruleset, uint64_t handled, int fd, uint64_t want) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return -1;
  uint64_t allow = want & handled;
  if (!S_ISDIR(st.st_mode))
    allow &= LL_FILE_RIGHTS;
  ll_path_beneath pb = {allow, fd};
  long r = allow ? syscall(__NR_landlock_add_rule, ruleset, LL_RULE_PATH_BENEATH, &pb, 0) : 0;
  return r == 0 ? 0 : -1;
}

int s_add(int ruleset, uint64_t handled, const char *path, uint64_t want) {
  int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0)
    return 0;  // absent here: nothing to allow
  int r = s_add_fd(ruleset, handled, fd, want);
  close(fd);
  return r;
}

}  // namespace

sandbox_caps sandbox_probe() {
  sandbox_caps c;
  memset(&c, 0, sizeof c);
  int ll = s_probe_child(PROBE_LANDLOCK);
  c.landlock_abi = ll > 0 ? ll : 0;
  c.close_range = s_probe_child(PROBE_CLOSE_RANGE) == 1;
  if (c.landlock_abi >= 4) {
    int net = s_probe_child(PROBE_NET);
    if (net > 0 && (net & 1))
      c.net_rights = (int32_t)(LL_NET_BIND_TCP | LL_NET_CONNECT_TCP);
    if (net > 0 && (net & 2))
      c.net_rights |= (int32_t)(LL_NET_BIND_UDP | LL_NET_CONNECT_SEND_UDP);
  }
  if (c.landlock_abi >= 6)
    c.scopes = (int32_t)(LL_SCOPE_ABSTRACT_UNIX | LL_SCOPE_SIGNAL);
  c.seccomp = s_probe_child(PROBE_SECCOMP) == 1;
  c.drop_caps = s_probe_child(PROBE_CAPS) == 1;
  return c;
}

sandbox_caps sandbox_get() {
  pthread_once(&s_once, s_probe_once);
  pthread_mutex_lock(&s_mu);
  sandbox_caps c = s_is_forced ? s_forced : s_probed;
  pthread_mutex_unlock(&s_mu);
  return c;
}

void sandbox_force(const sandbox_caps *caps) {
  pthread_once(&s_once, s_probe_once);
  pthread_mutex_lock(&s_mu);
  s_is_forced = caps != nullptr;
  if (caps)
    s_forced = *caps;
  pthread_mutex_unlock(&s_mu);
}

int sandbox_ruleset(const sandbox_caps *caps, const sandbox_roots *roots, const char *prog,
                    char *why, size_t why_size) {
  if (caps->landlock_abi <= 0)
    return SANDBOX_NO_RULESET;
  uint64_t handled = s_handled(caps->landlock_abi);
  // Network rights handled with no rule granting a port; scopes keep signals
  // and abstract sockets inside the program's own domain.
  ll_ruleset_attr attr = {handled, (uint64_t)caps->net_rights, (uint64_t)caps->scopes};
  int rs = (int)syscall(__NR_landlock_create_ruleset, &attr, s_attr_size(caps->landlock_abi), 0u);
  if (rs < 0) {
    snprintf(why, why_size, "kernel confinement failed");
    return SANDBOX_FAILED;
  }
  int bad = 0;
  for (const char *d : SYSTEM_DIRS)
    bad |= s_add(rs, handled, d, LL_SYSTEM);
  bad |= s_add(rs, handled, "/dev/null", LL_DEVNULL);
  for (const char *d : DATA_DEVICES)
    bad |= s_add(rs, handled, d, LL_READ_FILE);
  for (int32_t i = 0; roots && i < roots->count; i++)
    bad |= s_add_fd(rs, handled, roots->fd[i], roots->single_file[i] ? LL_ROOT_FILE : LL_ROOT_DIR);
  bad |= s_add(rs, handled, prog, LL_PROGRAM);
  if (bad) {
    close(rs);
    snprintf(why, why_size, "kernel confinement failed");
    return SANDBOX_FAILED;
  }
  return rs;
}

int sandbox_enter(const sandbox_caps *caps, int ruleset_fd) {
  // Asked again: a host may have given its privileges up since the probe.
  if (caps->drop_caps && s_has_caps() && s_drop_caps() != 0)
    return -1;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return -1;
  if (ruleset_fd >= 0 && s_restrict(ruleset_fd) != 0)
    return -1;
  if (caps->seccomp && s_install_filter() != 0)
    return -1;
  return 0;
}

namespace {

int s_restrict(int ruleset_fd) {
  // The program's own /proc entry: only the child knows its number. What
  // /proc shows of other processes (the host's environment, memory map and
  // descriptors among them) stays closed; the processes the program starts
  // can read this entry too, but not their own.
  int self = open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (self >= 0) {
    ll_path_beneath pb = {LL_PROC_SELF, self};
    syscall(__NR_landlock_add_rule, ruleset_fd, LL_RULE_PATH_BENEATH, &pb, 0);
    close(self);
  }
  return syscall(__NR_landlock_restrict_self, ruleset_fd, 0u) == 0 ? 0 : -1;
}

}  // namespace

void sandbox_close_from(const sandbox_caps *caps, int first, long limit) {
  if (first < 3)
    first = 3;
  if (caps->close_range && syscall(__NR_close_range, (unsigned)first, ~0u, 0u) == 0)
    return;
  for (long fd = first; fd < limit; fd++)
    close((int)fd);
}

void sandbox_missing(const sandbox_caps *caps, char *out, size_t out_size) {
  if (out_size == 0)
    return;
  out[0] = 0;
  size_t used = 0;
  const char *parts[6];
  int n = 0;
  if (caps->landlock_abi <= 0)
    parts[n++] = "files (Landlock)";
  if (!(caps->net_rights & (int32_t)LL_NET_CONNECT_TCP))
    parts[n++] = "TCP (Landlock ABI 4)";
  if (!caps->scopes)
    parts[n++] = "signal and abstract socket scopes (Landlock ABI 6)";
  if (caps->landlock_abi < 9)
    parts[n++] = "socket files (Landlock ABI 9)";
  if (!caps->seccomp)
    parts[n++] = "socket filter (seccomp)";
  for (int i = 0; i < n && used + 1 < out_size; i++) {
    int w = snprintf(out + used, out_size - used, "%s%s", i ? ", " : "", parts[i]);
    if (w < 0)
      break;
    used += (size_t)w < out_size - used ? (size_t)w : out_size - used - 1;
  }
}

void sandbox_caps_format(const sandbox_caps *caps, char *out, size_t out_size) {
  snprintf(out, out_size, "%d,%d,%d,%d,%d,%d", (int)caps->landlock_abi, (int)caps->close_range,
           (int)caps->net_rights, (int)caps->scopes, (int)caps->seccomp, (int)caps->drop_caps);
}

int sandbox_caps_parse(const char *text, sandbox_caps *caps) {
  int v[6];
  char tail;
  if (sscanf(text, "%d,%d,%d,%d,%d,%d%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
    return -1;
  caps->landlock_abi = v[0];
  caps->close_range = v[1];
  caps->net_rights = v[2];
  caps->scopes = v[3];
  caps->seccomp = v[4];
  caps->drop_caps = v[5];
  return 0;
}
