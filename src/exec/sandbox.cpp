// Landlock confinement and the close_range shortcut. Both are raw system calls
// (Bionic has no wrappers), so they run only after a throwaway child made them
// and lived: a seccomp filter that forbids one kills the caller with SIGSYS.
#include "exec/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/prctl.h>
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
};
enum { LL_CREATE_RULESET_VERSION = 1, LL_RULE_PATH_BENEATH = 1 };

struct ll_ruleset_attr {
  uint64_t handled_access_fs;
};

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
  return h;
}

pthread_once_t s_once = PTHREAD_ONCE_INIT;
pthread_mutex_t s_mu = PTHREAD_MUTEX_INITIALIZER;  // guards the two below only
sandbox_caps s_probed;
sandbox_caps s_forced;
int s_is_forced;

// Runs one probe in a throwaway child: its exit status, or -1 if it died.
int s_probe_child(int which) {
  pid_t pid = fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    if (which == 0) {
      // Every call a start makes, in the order it makes them: a filter that
      // allows one but forbids another must not kill a real start later.
      long v = syscall(__NR_landlock_create_ruleset, nullptr, 0, LL_CREATE_RULESET_VERSION);
      if (v <= 0 || v >= 100)
        _exit(0);
      ll_ruleset_attr attr = {LL_READ_FILE};
      int rs = (int)syscall(__NR_landlock_create_ruleset, &attr, sizeof attr, 0u);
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
  sandbox_caps c = {0, 0};
  int ll = s_probe_child(0);
  c.landlock_abi = ll > 0 ? ll : 0;
  c.close_range = s_probe_child(1) == 1;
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
  ll_ruleset_attr attr = {handled};
  int rs = (int)syscall(__NR_landlock_create_ruleset, &attr, sizeof attr, 0u);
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

int sandbox_enter(int ruleset_fd) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return -1;
  if (ruleset_fd < 0)
    return 0;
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

void sandbox_close_from(const sandbox_caps *caps, int first, long limit) {
  if (first < 3)
    first = 3;
  if (caps->close_range && syscall(__NR_close_range, (unsigned)first, ~0u, 0u) == 0)
    return;
  for (long fd = first; fd < limit; fd++)
    close((int)fd);
}
