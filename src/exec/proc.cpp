// Process runner: a program's child and its two output pipes. Children never
// see a shell, the host's environment or any of the server's descriptors, and
// killing always targets the whole group.
#include "exec/proc.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "buf/wbuf.h"

namespace {

enum { READ_CHUNK = 8192, CLOSE_FDS_MAX = 65536 };

void s_reason(char *why, size_t why_size, const char *text) {
  if (why_size > 0)
    snprintf(why, why_size, "%s", text);
}

void s_close_pair(int fds[2]) {
  close(fds[0]);
  close(fds[1]);
}

int32_t s_exit_code(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return 128;
}

// Blocking wait after SIGKILL, which the child cannot ignore.
void s_kill_and_reap(exec_proc *p) {
  kill(-p->pid, SIGKILL);
  if (p->reaped)
    return;
  int status;
  while (waitpid(p->pid, &status, 0) < 0 && errno == EINTR) {}
  p->reaped = 1;
  p->exit_code = 137;
}

int s_runnable(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

// Everything the child needs is prepared before fork: after it, only
// async-signal-safe calls are made.
struct spawn_plan {
  char *args[EXEC_MAX_ARGS + 1];
  char home[1100];
  char *env[5];
  long close_limit;
};

void s_plan(spawn_plan *sp, char (*argv)[EXEC_ARG_SIZE], int32_t argc, const char *cwd) {
  for (int32_t i = 0; i < argc; i++)
    sp->args[i] = argv[i];
  sp->args[argc] = nullptr;
  snprintf(sp->home, sizeof sp->home, "HOME=%s", cwd);
  sp->env[0] = (char *)"PATH=/usr/bin:/bin";
  sp->env[1] = (char *)"LANG=C.UTF-8";
  sp->env[2] = (char *)"LC_ALL=C.UTF-8";
  sp->env[3] = sp->home;
  sp->env[4] = nullptr;
  long lim = sysconf(_SC_OPEN_MAX);
  if (lim < 0 || lim > CLOSE_FDS_MAX)
    lim = CLOSE_FDS_MAX;
  sp->close_limit = lim;
}

// A host that closed its standard descriptors can get pipe ends numbered 0 to 2;
// move them out of the way before they are put in place.
int s_above_stdio(int fd) {
  if (fd > 2)
    return fd;
  int moved = fcntl(fd, F_DUPFD, 3);
  return moved < 0 ? fd : moved;
}

// Closes every descriptor from 3 up. One close_range call where the kernel
// has it; closing one by one up to a high descriptor limit costs milliseconds.
void s_close_above_stdio(long limit) {
#ifdef __NR_close_range
  if (syscall(__NR_close_range, 3u, ~0u, 0u) == 0)
    return;
#endif
  for (long fd = 3; fd < limit; fd++)
    close((int)fd);
}

[[noreturn]] void s_child(const spawn_plan *sp, int out_w, int err_w, const char *cwd) {
  setpgid(0, 0);
  out_w = s_above_stdio(out_w);
  err_w = s_above_stdio(err_w);
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd >= 0 && null_fd != 0)
    dup2(null_fd, 0);
  dup2(out_w, 1);
  dup2(err_w, 2);
  s_close_above_stdio(sp->close_limit);
  if (chdir(cwd) != 0)
    _exit(126);
  execve(sp->args[0], sp->args, sp->env);
  _exit(127);
}

void s_set_nonblock(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0)
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Room a read may fill without tripping the buffer's limit.
uint64_t s_room(const wbuf *b, uint64_t keep_free) {
  if (b->failed || b->len + keep_free >= b->limit)
    return 0;
  return b->limit - b->len - keep_free;
}

// How one stream's read loop ended.
enum { DRAIN_NO_DATA, DRAIN_BUDGET, DRAIN_SKIPPED };

// Reads from fd into dst until budget or room runs out or no data is there.
int s_drain(int fd, int32_t *eof, wbuf *dst, uint64_t keep_free, uint64_t *budget) {
  if (*budget == 0)
    return DRAIN_SKIPPED;
  uint8_t chunk[READ_CHUNK];
  for (;;) {
    uint64_t want = *budget < (uint64_t)READ_CHUNK ? *budget : (uint64_t)READ_CHUNK;
    uint64_t room = s_room(dst, keep_free);
    if (room < want)
      want = room;
    // A full buffer stops the reading, not the program's output: it waits on its pipe.
    if (want == 0)
      return DRAIN_BUDGET;
    ssize_t n = read(fd, chunk, want);
    if (n > 0) {
      wb_put(dst, chunk, (uint64_t)n);
      *budget -= (uint64_t)n;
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
  return p;
}

}  // namespace

exec_proc *exec_spawn(char (*argv)[EXEC_ARG_SIZE], int32_t argc, const char *cwd, char *why,
                      size_t why_size) {
  if (!s_runnable(argv[0])) {
    s_reason(why, why_size, "program not found or not executable");
    return nullptr;
  }
  spawn_plan sp;
  s_plan(&sp, argv, argc, cwd);
  int out_p[2], err_p[2];
  if (s_open_pipes(out_p, err_p) < 0) {
    s_reason(why, why_size, "pipe failed");
    return nullptr;
  }
  pid_t pid = fork();
  if (pid < 0) {
    s_close_pair(out_p);
    s_close_pair(err_p);
    s_reason(why, why_size, "fork failed");
    return nullptr;
  }
  if (pid == 0)
    s_child(&sp, out_p[1], err_p[1], cwd);
  return s_parent_side(pid, out_p, err_p, why, why_size);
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
  if (!p->reaped) {
    int status;
    pid_t r = waitpid(p->pid, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR))
      return 0;
    p->reaped = 1;
    p->exit_code = r < 0 ? 128 : s_exit_code(status);
  }
  if (p->out_eof && p->err_eof) {
    *exit_code = p->exit_code;
    return 1;
  }
  if (blame)
    kill(-p->pid, SIGKILL);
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
  if (!p->reaped)
    s_kill_and_reap(p);
  close(p->out_fd);
  close(p->err_fd);
  free(p);
}
