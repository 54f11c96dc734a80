// Child processes: start, collect output, kill, reap. The runner knows the
// child and its two pipes only; what a channel makes of them is not its concern.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct wbuf;

// Argument blocks handed between tokenizer, policy and runner.
enum { EXEC_MAX_ARGS = 64, EXEC_ARG_SIZE = 1024 };

// Longest command line accepted from a client or a dry run.
enum { EXEC_CMD_MAX = 4096 };

// Bytes of err that exec_pump leaves free, so a notice appended after the
// child's output always fits.
enum { EXEC_NOTICE_ROOM = 64 };

struct exec_proc {
  int32_t pid;     // child, and leader of its own process group
  int32_t out_fd;  // read end of the child's stdout, non-blocking
  int32_t err_fd;  // read end of the child's stderr, non-blocking
  int32_t out_eof;
  int32_t err_eof;
  int32_t reaped;     // collected with waitpid
  int32_t exit_code;  // valid once reaped
};

// Starts argv[0] (absolute path) in cwd with a clean environment.
// Returns a heap record, or null with the reason in why.
exec_proc *exec_spawn(char (*argv)[EXEC_ARG_SIZE], int32_t argc, const char *cwd, char *why,
                      size_t why_size);

// Moves at most budget bytes from the pipes into out/err and polls the child.
// 1 once the child is collected and both pipes are at EOF (*exit_code set).
int exec_pump(exec_proc *p, wbuf *out, wbuf *err, uint64_t budget, int32_t *exit_code);

// The read ends still worth polling: stdout then stderr, -1 for a stream
// that has reached end of file.
void exec_pipe_fds(const exec_proc *p, int32_t fds[2]);

// SIGKILL to the whole group, then collect the child. Null is a no-op.
void exec_kill(exec_proc *p);

// Kills and collects if needed, closes the pipes, frees the record.
void exec_free(exec_proc *p);
