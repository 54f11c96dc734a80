// Process runner: a program's child and its two output pipes. Children never
// see a shell, the host's environment or any of the server's descriptors, and
// killing always targets the whole group.
#include "exec/proc.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "buf/wbuf.h"
#include "exec/helper/exec_helper.h"
#include "exec/sandbox.h"
#include "quelmo.h"

#if defined(__SANITIZE_THREAD__)
#define SPAWN_USE_FORK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SPAWN_USE_FORK 1
#endif
#endif
#ifndef SPAWN_USE_FORK
#define SPAWN_USE_FORK 0
#endif

// The child runs on a stack of its own that AddressSanitizer knows nothing of.
#if defined(__SANITIZE_ADDRESS__)
#define SPAWN_NO_ASAN __attribute__((no_sanitize_address))
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SPAWN_NO_ASAN __attribute__((no_sanitize_address))
#endif
#endif
#ifndef SPAWN_NO_ASAN
#define SPAWN_NO_ASAN
#endif

namespace {

// READ_CHUNK: one read takes what a program writes in a burst (cat writes
// 128 KiB), so a download costs a read per burst, not per page.  PIPE_ROOM:
// the kernel's default 64 KiB pipe stalls the program whenever this thread is
// busy sealing and sending; a larger one lets it run ahead meanwhile.
enum {
  READ_CHUNK = 131072,
  PIPE_ROOM = 1048576,
  CLOSE_FDS_MAX = 65536,
  CHILD_STACK = 256 * 1024
};

// The supervisor's own arguments before the program's (exec_helper.h).
enum { HELPER_ARGS = EXEC_HELPER_ARGS };

// How long a supervisor asked to stop may take before it is killed itself
// (it normally needs a few milliseconds), and the short wait for a child whose
// pipes have just closed to be seen as ended.
enum { HELPER_STOP_MS = 3000, EXIT_SPIN = 200, EXIT_SPIN_US = 20 };

// ---- the supervisor executable ----

pthread_once_t s_helper_once = PTHREAD_ONCE_INIT;
pthread_mutex_t s_helper_mu = PTHREAD_MUTEX_INITIALIZER;  // guards the two below
char s_helper_found[1024];  // beside the library, "" when it is not there
char s_helper_forced[1024];
int s_helper_is_forced;

int s_runnable(const char *path);

// Beside the object this code lives in: libquelmo.so in an app's native-library
// folder, where Android installs the supervisor too.
void s_helper_find() {
  Dl_info info;
  memset(&info, 0, sizeof info);
  if (dladdr((const void *)&exec_spawn, &info) == 0 || !info.dli_fname)
    return;
  const char *slash = strrchr(info.dli_fname, '/');
  if (!slash)
    return;
  int w = snprintf(s_helper_found, sizeof s_helper_found, "%.*s/%s",
                   (int)(slash - info.dli_fname), info.dli_fname, EXEC_HELPER_NAME);
  if (w < 0 || (size_t)w >= sizeof s_helper_found || !s_runnable(s_helper_found))
    s_helper_found[0] = 0;
}

// The supervisor's path into out ("" without one).
void s_helper_path(char *out, size_t out_size) {
  pthread_once(&s_helper_once, s_helper_find);
  pthread_mutex_lock(&s_helper_mu);
  snprintf(out, out_size, "%s", s_helper_is_forced ? s_helper_forced : s_helper_found);
  pthread_mutex_unlock(&s_helper_mu);
  // One removed since: start directly rather than fail every start.
  if (out[0] && !s_runnable(out))
    out[0] = 0;
}

void s_reason(char *why, size_t why_size, const char *text) {
  if (why_size > 0)
    snprintf(why, why_size, "%s", text);
}

void s_close_pair(int fds[2]) {
  close(fds[0]);
  close(fds[1]);
}

int32_t s_exit_code(const siginfo_t *si) {
  if (si->si_code == CLD_EXITED)
    return si->si_status;
  if (si->si_code == CLD_KILLED || si->si_code == CLD_DUMPED)
    return 128 + si->si_status;
  return 128;
}

// SIGKILL to the group while its leader is not yet collected, so the number
// still names our group (a zombie leader keeps it).
void s_kill_group(exec_proc *p) {
  if (kill(-p->pid, SIGKILL) != 0 && errno == ESRCH)
    p->kill_misses++;
}

void s_reap(exec_proc *p) {
  int status;
  while (waitpid(p->pid, &status, 0) < 0 && errno == EINTR) {}
  p->reaped = 1;
}

// Whether the child has ended, seen without collecting it: the leader stays a
// zombie and its number names our group until the group has been killed.
int s_peek_exit(exec_proc *p) {
  siginfo_t si;
  memset(&si, 0, sizeof si);
  int r = waitid(P_PID, (id_t)p->pid, &si, WEXITED | WNOHANG | WNOWAIT);
  if ((r == 0 && si.si_pid == 0) || (r < 0 && errno == EINTR))
    return 0;
  p->exited = 1;
  p->exit_code = r < 0 ? 128 : s_exit_code(&si);
  return 1;
}

void s_sleep_us(long us) {
  struct timespec ts = {0, us * 1000L};
  nanosleep(&ts, nullptr);
}

// Asks the supervisor to kill every descendant and waits for it to end; one
// that does not end in time (stopped, or wedged) is killed with its group, and
// what it did not kill is then beyond reach.
void s_stop_helper(exec_proc *p) {
  char b = EXEC_HELPER_KILL;
  send(p->ctl_fd, &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  kill(p->pid, SIGCONT);
  for (int i = 0; i < HELPER_STOP_MS && !p->exited; i++) {
    if (s_peek_exit(p))
      break;
    s_sleep_us(1000);
  }
}

// Kill first, then collect: never the other way round.
void s_kill_and_reap(exec_proc *p) {
  if (p->reaped)
    return;
  int was_exited = p->exited;
  if (p->ctl_fd >= 0 && !p->exited)
    s_stop_helper(p);
  s_kill_group(p);
  s_reap(p);
  if (!was_exited && p->ctl_fd >= 0) {
    // Ended at our request: the program's own status does not count.
    p->exit_code = 137;
    return;
  }
  if (!p->exited) {
    p->exited = 1;
    p->exit_code = 137;
  }
}

int s_runnable(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

// Everything the child needs is prepared before it exists: it shares the
// parent's memory until execve, so it only reads this plan and makes
// async-signal-safe calls (no allocation, no locks).
struct spawn_plan {
  char *args[HELPER_ARGS + EXEC_MAX_ARGS + 1];
  char *env[5];
  char **exec_args;  // args, or args + HELPER_ARGS when started directly
  char helper[1024];  // "" to start the program directly
  char caps_text[64];
  char max_text[16];
  char pins_text[16];
  int ctl_w;          // the supervisor's end of the control socket, -1 without
  const char *cwd;
  int cwd_fd;  // -1: enter cwd by its path
  long close_limit;
  sandbox_caps caps;
  int ruleset_fd;  // -1 without Landlock
  int out_w;
  int err_w;
  int pin_fd[EXEC_MAX_ARGS];  // put on descriptors 3, 4, ... in this order
  int pin_count;
  char pin_name[EXEC_MAX_ARGS][32];
};

void s_plan(spawn_plan *sp, char (*argv)[EXEC_ARG_SIZE], int32_t argc, const char *cwd) {
  for (int32_t i = 0; i < argc; i++)
    sp->args[HELPER_ARGS + i] = argv[i];
  sp->args[HELPER_ARGS + argc] = nullptr;
  sp->exec_args = sp->args + HELPER_ARGS;
  sp->ctl_w = -1;
  sp->env[0] = (char *)"PATH=/usr/bin:/bin";
  sp->env[1] = (char *)"LANG=C.UTF-8";
  sp->env[2] = (char *)"LC_ALL=C.UTF-8";
  sp->env[3] = (char *)"HOME=" EXEC_HOME;
  sp->env[4] = nullptr;
  sp->cwd = cwd;
  sp->cwd_fd = -1;
  sp->pin_count = 0;
  long lim = sysconf(_SC_OPEN_MAX);
  if (lim < 0 || lim > CLOSE_FDS_MAX)
    lim = CLOSE_FDS_MAX;
  sp->close_limit = lim;
  sp->ruleset_fd = -1;
}

// The supervisor's own arguments before the program's (see exec_helper.cpp).
void s_plan_helper(spawn_plan *sp) {
  sandbox_caps_format(&sp->caps, sp->caps_text, sizeof sp->caps_text);
  snprintf(sp->max_text, sizeof sp->max_text, "%d", (int)EXEC_MAX_PROCS);
  snprintf(sp->pins_text, sizeof sp->pins_text, "%d", sp->pin_count);
  sp->args[0] = sp->helper;
  sp->args[1] = sp->caps_text;
  sp->args[2] = sp->max_text;
  sp->args[3] = (char *)(sp->ruleset_fd >= 0 ? "1" : "0");
  sp->args[4] = (char *)sp->cwd;
  sp->args[5] = sp->pins_text;
  sp->args[6] = (char *)(sp->cwd_fd >= 0 ? "1" : "0");
  sp->exec_args = sp->args;
}

// Each pinned argument names its own inherited descriptor instead of a path.
void s_plan_pins(spawn_plan *sp, const exec_pins *pins, int32_t argc) {
  if (!pins)
    return;
  sp->cwd_fd = pins->cwd_fd;
  for (int32_t i = 1; i < argc; i++) {
    if (pins->arg_fd[i] < 0)
      continue;
    int slot = sp->pin_count++;
    sp->pin_fd[slot] = pins->arg_fd[i];
    exec_pin_name(slot, pins->arg_dir[i], sp->pin_name[slot], sizeof sp->pin_name[slot]);
    sp->args[HELPER_ARGS + i] = sp->pin_name[slot];
  }
}

// Moves fd to floor or above, out of the way of the descriptors about to be
// put in place (0 to 2, the supervisor's and the pins' slots); the original is
// closed later with everything else.
int s_above(int fd, int floor) {
  if (fd >= floor)
    return fd;
  int moved = fcntl(fd, F_DUPFD, floor);
  return moved < 0 ? fd : moved;
}

// Handlers of the host must never run in the child (it shares the host's
// memory), and an ignored SIGPIPE or a blocked signal must not reach the
// program: every disposition back to the default while all are blocked.
SPAWN_NO_ASAN void s_default_signals() {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; sig++)
    if (sig != SIGKILL && sig != SIGSTOP)
      sigaction(sig, &dfl, nullptr);
}

// Puts the control socket, the ruleset, the working folder and the pins where
// the supervisor expects them (exec_helper.h); every source is at floor or
// above, so no placement overwrites another.
SPAWN_NO_ASAN int s_helper_fds(const spawn_plan *sp, int ctl, int rs, int cwd_fd,
                               const int *pins) {
  if (dup2(ctl, EXEC_HELPER_CTL_FD) != EXEC_HELPER_CTL_FD)
    return -1;
  if (rs >= 0 && dup2(rs, EXEC_HELPER_RULESET_FD) != EXEC_HELPER_RULESET_FD)
    return -1;
  if (cwd_fd >= 0 && dup2(cwd_fd, EXEC_HELPER_CWD_FD) != EXEC_HELPER_CWD_FD)
    return -1;
  for (int i = 0; i < sp->pin_count; i++)
    if (pins[i] < 0 || dup2(pins[i], EXEC_HELPER_PIN_FD + i) != EXEC_HELPER_PIN_FD + i)
      return -1;
  sandbox_close_from(&sp->caps, EXEC_HELPER_PIN_FD + sp->pin_count, sp->close_limit);
  return 0;
}

// The child: entered with every signal blocked (the parent blocked them).
SPAWN_NO_ASAN int s_child(void *arg) {
  const spawn_plan *sp = (const spawn_plan *)arg;
  s_default_signals();
  setpgid(0, 0);
  // Everything that is put in place below passes through floor or above first,
  // so no placement overwrites a descriptor still to be placed.
  int floor = (sp->ctl_w >= 0 ? EXEC_HELPER_PIN_FD : 3) + sp->pin_count;
  int out_w = s_above(sp->out_w, floor);
  int err_w = s_above(sp->err_w, floor);
  int rs = sp->ruleset_fd >= 0 ? s_above(sp->ruleset_fd, floor) : -1;
  int ctl = sp->ctl_w >= 0 ? s_above(sp->ctl_w, floor) : -1;
  int cwd_fd = sp->cwd_fd >= 0 ? s_above(sp->cwd_fd, floor) : -1;
  int pins[EXEC_MAX_ARGS];
  for (int i = 0; i < sp->pin_count; i++)
    pins[i] = fcntl(sp->pin_fd[i], F_DUPFD, floor);
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd >= 0 && null_fd != 0)
    dup2(null_fd, 0);
  dup2(out_w, 1);
  dup2(err_w, 2);
  if (ctl >= 0) {
    // The supervisor confines the program it forks and hands it the pins; it
    // stays outside, to see and kill every descendant.
    if (s_helper_fds(sp, ctl, rs, cwd_fd, pins) != 0)
      _exit(QUELMO_EXIT_REFUSED);
  } else {
    // dup2 leaves the copies without close-on-exec: the program inherits them.
    for (int i = 0; i < sp->pin_count; i++)
      if (pins[i] < 0 || dup2(pins[i], 3 + i) != 3 + i)
        _exit(QUELMO_EXIT_REFUSED);
    // A program that cannot be confined or placed in its root is not run.
    if (sandbox_enter(&sp->caps, rs) != 0)
      _exit(QUELMO_EXIT_REFUSED);
    if (cwd_fd >= 0 ? fchdir(cwd_fd) != 0 : chdir(sp->cwd) != 0)
      _exit(QUELMO_EXIT_REFUSED);
    sandbox_close_from(&sp->caps, floor, sp->close_limit);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(sp->exec_args[0], sp->exec_args, sp->env);
  _exit(QUELMO_EXIT_START_FAILED);
}

// Starts s_child. The parent waits (CLONE_VFORK) until the child has called
// execve or exited, so the cost does not grow with the host's memory: no page
// tables are copied. Under ThreadSanitizer a plain fork, since its run time
// cannot follow a second process in the same memory.
pid_t s_start_child(spawn_plan *sp) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
#if SPAWN_USE_FORK
  pid_t pid = fork();
  if (pid == 0)
    _exit(s_child(sp));
#else
  pid_t pid = -1;
  void *stack = mmap(nullptr, CHILD_STACK, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (stack != MAP_FAILED) {
    pid = clone(s_child, (char *)stack + CHILD_STACK, CLONE_VM | CLONE_VFORK | SIGCHLD, sp);
    munmap(stack, CHILD_STACK);
  }
#endif
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return pid;
}

void s_set_nonblock(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0)
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Refused (an unprivileged limit, an old kernel) or not, the pipe works.
void s_widen_pipe(int fd) {
#ifdef F_SETPIPE_SZ
  fcntl(fd, F_SETPIPE_SZ, PIPE_ROOM);
#else
  (void)fd;
#endif
}

// Room a read may fill without tripping the buffer's limit.
uint64_t s_room(const wbuf *b, uint64_t keep_free) {
  if (b->failed || b->len + keep_free >= b->limit)
    return 0;
  return b->limit - b->len - keep_free;
}

// How one stream's read loop ended.
enum { DRAIN_NO_DATA, DRAIN_BUDGET, DRAIN_SKIPPED };

// Reads from fd into dst until budget or room runs out or no data is there;
// straight into the buffer's free end, so the bytes are copied once.
int s_drain(int fd, int32_t *eof, wbuf *dst, uint64_t keep_free, uint64_t *budget) {
  if (*budget == 0)
    return DRAIN_SKIPPED;
  for (;;) {
    uint64_t want = *budget < (uint64_t)READ_CHUNK ? *budget : (uint64_t)READ_CHUNK;
    uint64_t room = s_room(dst, keep_free);
    if (room < want)
      want = room;
    // A full buffer stops the reading, not the program's output: it waits on its pipe.
    if (want == 0)
      return DRAIN_BUDGET;
    if (wb_reserve(dst, want) != 0) {
      *eof = 1;  // no memory: as a failed read, the stream ends here
      return DRAIN_NO_DATA;
    }
    ssize_t n = read(fd, dst->data + dst->len, want);
    if (n > 0) {
      dst->len += (uint64_t)n;
      *budget -= (uint64_t)n;
      // A short read means the pipe is empty now; asking again would only
      // meet EAGAIN.
      if ((uint64_t)n < want)
        return DRAIN_NO_DATA;
      continue;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
      *eof = 1;
    return DRAIN_NO_DATA;
  }
}

// Both pipes, close-on-exec from birth so that no other fork in the process
// keeps one open; -1 with nothing left open on failure.
int s_open_pipes(int out_p[2], int err_p[2]) {
  if (pipe2(out_p, O_CLOEXEC) != 0)
    return -1;
  if (pipe2(err_p, O_CLOEXEC) != 0) {
    s_close_pair(out_p);
    return -1;
  }
  return 0;
}

exec_proc *s_parent_side(pid_t pid, int out_p[2], int err_p[2], char *why, size_t why_size) {
  setpgid(pid, pid);  // the group exists whichever side runs first
  close(out_p[1]);
  close(err_p[1]);
  s_set_nonblock(out_p[0]);
  s_set_nonblock(err_p[0]);
  s_widen_pipe(out_p[0]);
  exec_proc *p = (exec_proc *)calloc(1, sizeof *p);
  if (!p) {
    kill(-pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    close(out_p[0]);
    close(err_p[0]);
    s_reason(why, why_size, "oom");
    return nullptr;
  }
  p->pid = pid;
  p->out_fd = out_p[0];
  p->err_fd = err_p[0];
  p->ctl_fd = -1;
  return p;
}

}  // namespace

void exec_pins_init(exec_pins *p) {
  for (int32_t i = 0; i < EXEC_MAX_ARGS; i++) {
    p->arg_fd[i] = -1;
    p->arg_dir[i] = 0;
  }
  p->cwd_fd = -1;
}

void exec_pins_close(exec_pins *p) {
  for (int32_t i = 0; i < EXEC_MAX_ARGS; i++) {
    if (p->arg_fd[i] >= 0)
      close(p->arg_fd[i]);
    p->arg_fd[i] = -1;
    p->arg_dir[i] = 0;
  }
}

void exec_pin_name(int32_t slot, int32_t is_dir, char *out, size_t out_size) {
  snprintf(out, out_size, "/proc/self/fd/%d%s", 3 + (int)slot, is_dir ? "/" : "");
}

exec_proc *exec_spawn(char (*argv)[EXEC_ARG_SIZE], int32_t argc, const char *cwd,
                      const exec_pins *pins, const sandbox_roots *roots, char *why,
                      size_t why_size) {
  if (!s_runnable(argv[0])) {
    s_reason(why, why_size, "program not found or not executable");
    return nullptr;
  }
  static_assert(sizeof(spawn_plan) < 8192, "spawn_plan lives on the stack");
  spawn_plan sp;
  s_plan(&sp, argv, argc, cwd);
  s_plan_pins(&sp, pins, argc);
  sp.caps = sandbox_get();
  int rs = sandbox_ruleset(&sp.caps, roots, argv[0], why, why_size);
  if (rs == SANDBOX_FAILED)
    return nullptr;
  sp.ruleset_fd = rs;
  int out_p[2], err_p[2];
  if (s_open_pipes(out_p, err_p) < 0) {
    if (rs >= 0)
      close(rs);
    s_reason(why, why_size, "pipe failed");
    return nullptr;
  }
  sp.out_w = out_p[1];
  sp.err_w = err_p[1];
  // With the supervisor: a control socket, whose end of stream also tells it
  // that the host is gone.
  int ctl[2] = {-1, -1};
  s_helper_path(sp.helper, sizeof sp.helper);
  if (sp.helper[0] && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl) == 0) {
    sp.ctl_w = ctl[1];
    s_plan_helper(&sp);
  }
  pid_t pid = s_start_child(&sp);
  if (rs >= 0)
    close(rs);
  if (ctl[1] >= 0)
    close(ctl[1]);
  if (pid < 0) {
    if (ctl[0] >= 0)
      close(ctl[0]);
    s_close_pair(out_p);
    s_close_pair(err_p);
    s_reason(why, why_size, "fork failed");
    return nullptr;
  }
  exec_proc *p = s_parent_side(pid, out_p, err_p, why, why_size);
  if (!p) {
    if (ctl[0] >= 0)
      close(ctl[0]);
    return nullptr;
  }
  if (ctl[0] >= 0)
    s_set_nonblock(ctl[0]);
  p->ctl_fd = ctl[0];
  return p;
}

void exec_helper_set(const char *path) {
  pthread_once(&s_helper_once, s_helper_find);
  pthread_mutex_lock(&s_helper_mu);
  s_helper_is_forced = path != nullptr;
  if (path)
    snprintf(s_helper_forced, sizeof s_helper_forced, "%s", path);
  pthread_mutex_unlock(&s_helper_mu);
}

int exec_supervised() {
  char path[1024];
  s_helper_path(path, sizeof path);
  return path[0] != 0;
}

int exec_pump(exec_proc *p, wbuf *out, wbuf *err, uint64_t budget, int32_t *exit_code) {
  uint64_t b = budget;
  // Whether a still-open pipe after the child's end may be blamed on descendants:
  // only when the last read loop found the pipe empty.
  int blame = 0;
  if (!p->out_eof) {
    int how = s_drain(p->out_fd, &p->out_eof, out, 0, &b);
    blame = how == DRAIN_NO_DATA;
  } else {
    blame = b != 0;
  }
  if (!p->err_eof) {
    int how = s_drain(p->err_fd, &p->err_eof, err, EXEC_NOTICE_ROOM, &b);
    blame = how == DRAIN_NO_DATA;
  }
  if (!p->exited && !s_peek_exit(p)) {
    // Both pipes closed: the child is most likely in the middle of exiting
    // (its descriptors go before its end is visible). A short wait here
    // spares the client a whole poll interval; a child that merely closed
    // its pipes is then left for the next pass.
    if (!(p->out_eof && p->err_eof) || p->exit_waited)
      return 0;
    // Once per child: one that lives on without its pipes must not stall
    // the connection's other channels at every pass.
    p->exit_waited = 1;
    int seen = 0;
    for (int i = 0; i < EXIT_SPIN && !seen; i++) {
      s_sleep_us(EXIT_SPIN_US);
      seen = s_peek_exit(p);
    }
    if (!seen)
      return 0;
  }
  if (p->out_eof && p->err_eof) {
    if (p->ctl_fd >= 0) {
      char b = 0;
      if (recv(p->ctl_fd, &b, 1, MSG_DONTWAIT) == 1 && b == EXEC_HELPER_LIMIT)
        p->limit_hit = 1;
    }
    // Descendants that let go of the pipes die with the program all the same.
    s_kill_and_reap(p);
    *exit_code = p->exit_code;
    return 1;
  }
  if (blame)
    s_kill_group(p);
  return 0;
}

void exec_pipe_fds(const exec_proc *p, int32_t fds[2]) {
  fds[0] = p->out_eof ? -1 : p->out_fd;
  fds[1] = p->err_eof ? -1 : p->err_fd;
}

void exec_kill(exec_proc *p) {
  if (!p)
    return;
  s_kill_and_reap(p);
}

void exec_free(exec_proc *p) {
  if (!p)
    return;
  s_kill_and_reap(p);
  close(p->out_fd);
  close(p->err_fd);
  if (p->ctl_fd >= 0)
    close(p->ctl_fd);
  free(p);
}
