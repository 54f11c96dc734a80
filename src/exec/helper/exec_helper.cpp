// libquelmo_exec.so: the supervisor of one started program. It is an
// executable (named like a library so that Android installs it in the app's
// native-library folder, the one place an app may execute its own code from).
// The host starts it with a vfork-style clone, so a start costs the same
// whatever the host's size; it then forks the program from its own small
// memory, and as a child subreaper it collects every descendant that loses its
// parent, also after setsid or a double fork. When the program ends, the host
// asks, the host goes away or the program's processes pass the bound, every
// descendant is killed before the supervisor exits.
//
// Arguments and descriptors: see exec_helper.h (the control socket's end of
// stream means "kill everything"). The exit status is the program's (128 +
// signal when one ended it).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "exec/helper/exec_helper.h"
#include "exec/sandbox.h"

#ifndef PR_SET_CHILD_SUBREAPER
#define PR_SET_CHILD_SUBREAPER 36
#endif

extern char **environ;

namespace {

enum {
  CTL_FD = EXEC_HELPER_CTL_FD,
  RULESET_FD = EXEC_HELPER_RULESET_FD,
  SCAN_MS = 20,
  KILL_ROUNDS = 5000,
  MAX_SEEN = 4096
};

void s_on_child(int) {}

void s_sleep_us(long us) {
  struct timespec ts = {0, us * 1000L};
  nanosleep(&ts, nullptr);
}

int s_in(const pid_t *set, int n, pid_t pid) {
  for (int i = 0; i < n; i++)
    if (set[i] == pid)
      return 1;
  return 0;
}

// Appends the numbers listed in one children file of /proc to tree.
void s_read_children(const char *path, pid_t *tree, int *n, int max) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  char buf[4096];
  ssize_t got = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (got <= 0)
    return;
  buf[got] = 0;
  for (char *p = buf; *p;) {
    char *end;
    long v = strtol(p, &end, 10);
    if (end == p)
      break;
    if (v > 0 && *n < max && !s_in(tree, *n, (pid_t)v))
      tree[(*n)++] = (pid_t)v;
    p = end;
  }
}

// Reads the parent of /proc/<name> from its stat line; -1 if gone.
pid_t s_ppid_of(const char *name) {
  char path[300], buf[512];
  snprintf(path, sizeof path, "/proc/%s/stat", name);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0)
    return -1;
  buf[n] = 0;
  // The command name may hold spaces and parentheses: the fields follow the last ')'.
  char *rp = strrchr(buf, ')');
  char state;
  int ppid;
  if (!rp || sscanf(rp + 1, " %c %d", &state, &ppid) != 2)
    return -1;
  return (pid_t)ppid;
}

// Without children files: one pass over /proc per level of the tree.
void s_scan_all(pid_t *tree, int *n, int max) {
  for (int level = 0, grew = 1; grew && level < 64; level++) {
    int before = *n;
    DIR *d = opendir("/proc");
    if (!d)
      return;
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9')
        continue;
      pid_t pid = (pid_t)atoi(e->d_name);
      if (s_in(tree, *n, pid))
        continue;
      pid_t pp = s_ppid_of(e->d_name);
      if (pp > 0 && *n < max && s_in(tree, *n, pp))
        tree[(*n)++] = pid;
    }
    closedir(d);
    grew = *n > before;
  }
}

// Every process below self into tree[1..] (tree[0] is self); the count below.
// The children files of /proc cost what the tree holds; where the kernel has
// none, the whole of /proc is read.
int s_descendants(pid_t self, pid_t *tree, int max) {
  static int have_children = -1;
  char path[400];
  if (have_children < 0) {
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", (int)self, (int)self);
    have_children = access(path, R_OK) == 0;
  }
  int n = 0;
  tree[n++] = self;
  if (!have_children) {
    s_scan_all(tree, &n, max);
    return n - 1;
  }
  for (int i = 0; i < n; i++) {
    char dir[64];
    snprintf(dir, sizeof dir, "/proc/%d/task", (int)tree[i]);
    DIR *d = opendir(dir);
    if (!d)
      continue;
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9')
        continue;
      snprintf(path, sizeof path, "%s/%s/children", dir, e->d_name);
      s_read_children(path, tree, &n, max);
    }
    closedir(d);
  }
  return n - 1;
}

int32_t s_code(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return 128;
}

// Collects whatever has ended; notes the program's status when it is among them.
void s_collect(pid_t prog, int *prog_done, int32_t *prog_code) {
  int status;
  pid_t r;
  while ((r = waitpid(-1, &status, WNOHANG)) > 0)
    if (r == prog && !*prog_done) {
      *prog_done = 1;
      *prog_code = s_code(status);
    }
}

// Kills every process below us until none is left: killing one hands its
// children to us, so rounds go on until waitpid finds no child at all.
void s_kill_all(pid_t self, pid_t prog, int *prog_done, int32_t *prog_code) {
  static pid_t found[MAX_SEEN];
  for (int round = 0; round < KILL_ROUNDS; round++) {
    int n = s_descendants(self, found, MAX_SEEN);
    for (int i = 1; i <= n && i < MAX_SEEN; i++)
      kill(found[i], SIGKILL);
    int status;
    pid_t r;
    while ((r = waitpid(-1, &status, WNOHANG)) > 0)
      if (r == prog && !*prog_done) {
        *prog_done = 1;
        *prog_code = s_code(status);
      }
    if (r < 0 && errno == ECHILD)
      return;
    s_sleep_us(1000);
  }
}

void s_note(const char *text) {
  ssize_t w = write(2, text, strlen(text));
  (void)w;
}

}  // namespace

int main(int argc, char **argv) {
  // Any failure of our own before the program runs reads as "could not be started".
  if (argc < EXEC_HELPER_ARGS + 1)
    return 126;
  sandbox_caps caps;
  memset(&caps, 0, sizeof caps);
  if (sandbox_caps_parse(argv[1], &caps) != 0)
    return 126;
  int max_procs = atoi(argv[2]);
  int has_ruleset = argv[3][0] == '1';
  const char *cwd = argv[4];
  int pin_count = atoi(argv[5]);
  int cwd_is_fd = argv[6][0] == '1';
  if (pin_count < 0 || pin_count > 64)
    return 126;
  char **prog_argv = argv + EXEC_HELPER_ARGS;
  pid_t self = getpid();

  // SIGCHLD only wakes the poll below; everything else keeps the state the
  // host's start gave us (defaults, nothing blocked).
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &old);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = s_on_child;
  sigaction(SIGCHLD, &sa, nullptr);
  // Our own signals of the group must not end us before we have cleaned up.
  signal(SIGTERM, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    return 126;

  // The output pipe stays open here until every descendant is gone, so that
  // its end of file tells the host the whole run is over.
  int keep_out = fcntl(1, F_DUPFD_CLOEXEC, EXEC_HELPER_PIN_FD + pin_count);
  pid_t prog = fork();
  if (prog < 0)
    return 126;
  if (prog == 0) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    // The working folder first: its descriptor is overwritten by the pins.
    if (cwd_is_fd ? fchdir(EXEC_HELPER_CWD_FD) != 0 : chdir(cwd) != 0)
      _exit(126);
    if (sandbox_enter(&caps, has_ruleset ? RULESET_FD : -1) != 0)
      _exit(126);
    // Each target is below its source and above every source already moved.
    for (int i = 0; i < pin_count; i++)
      if (dup2(EXEC_HELPER_PIN_FD + i, 3 + i) != 3 + i)
        _exit(126);
    sandbox_close_from(&caps, 3 + pin_count, 65536);
    execve(prog_argv[0], prog_argv, environ);
    _exit(127);
  }
  // The supervisor needs none of what it handed over.
  if (has_ruleset)
    close(RULESET_FD);
  if (cwd_is_fd)
    close(EXEC_HELPER_CWD_FD);
  for (int i = 0; i < pin_count; i++)
    close(EXEC_HELPER_PIN_FD + i);

  int prog_done = 0, limit_hit = 0;
  int32_t prog_code = 128;
  sigset_t waitmask = old;
  sigdelset(&waitmask, SIGCHLD);
  static pid_t found[MAX_SEEN];
  for (;;) {
    s_collect(prog, &prog_done, &prog_code);
    if (prog_done)
      break;
    if (max_procs > 0 && s_descendants(self, found, MAX_SEEN) > max_procs) {
      limit_hit = 1;
      break;
    }
    struct pollfd p = {CTL_FD, POLLIN, 0};
    struct timespec ts = {0, SCAN_MS * 1000000L};
    int r = ppoll(&p, 1, &ts, &waitmask);
    if (r > 0 && p.revents) {
      char b;
      ssize_t n = read(CTL_FD, &b, 1);
      if (n <= 0 || b == EXEC_HELPER_KILL)
        break;  // the host asks, or is gone
    }
  }
  s_kill_all(self, prog, &prog_done, &prog_code);
  if (limit_hit) {
    s_note("quelmo: process limit reached, killed\n");
    char b = EXEC_HELPER_LIMIT;
    ssize_t w = write(CTL_FD, &b, 1);
    (void)w;
  }
  if (keep_out >= 0)
    close(keep_out);
  if (!prog_done)
    return 137;
  return prog_code;
}
