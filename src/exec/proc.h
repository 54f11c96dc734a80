// Child processes: start, collect output, kill, reap. The runner knows the
// child and its two pipes only; what a channel makes of them is not its concern.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct wbuf;
struct sandbox_roots;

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
  int32_t reaped;       // collected with waitpid
  int32_t exit_code;    // valid once exited
  int32_t exited;       // its end seen, not yet collected: the group id is still ours
  int32_t kill_misses;  // group signals that found no process (should stay 0)
  int32_t ctl_fd;       // control socket to the supervisor, -1 when started without one
  int32_t limit_hit;    // the supervisor ended the program at the process bound
  int32_t exit_waited;  // the short wait for its end after both pipes closed was made
};

// Where the supervisor executable is: null returns to the one beside the
// library (tests name the one of the build).
void exec_helper_set(const char *path);

// 1 when programs start under the supervisor, so their descendants end with
// them; 0 when the executable is missing (programs then start directly).
int exec_supervised();

// The working folder of a program whose only path is a single-file root. It
// is no root, so the policy lets no bare word beside such a root through (a
// word is a name relative to here).
#define EXEC_NEUTRAL_CWD "/"

// The objects the policy checked, open, for the program to use instead of
// re-resolving a path a second client may have re-pointed meanwhile.
struct exec_pins {
  int32_t arg_fd[EXEC_MAX_ARGS];   // O_PATH of argument i's target; -1 for no path
  int32_t arg_dir[EXEC_MAX_ARGS];  // 1 when that target is a folder
  int32_t cwd_fd;                  // the working folder (borrowed, not closed); -1: by path
};
void exec_pins_init(exec_pins *p);
// Closes the argument descriptors and clears them; cwd_fd is not the pins' own.
void exec_pins_close(exec_pins *p);

// Name under which the program finds the object of argument i: slot is its
// position among the handed descriptors (the first is descriptor 3). Folders
// end in "/" so that programs that do not follow a symbolic link named on
// their command line (ls -l, find) still enter them.
void exec_pin_name(int32_t slot, int32_t is_dir, char *out, size_t out_size);

// HOME of every program: in no share root, and nothing may create it.
#define EXEC_HOME "/nonexistent"

// Starts argv[0] (absolute path) in cwd with a clean environment, its signals
// at their defaults, and (where the kernel has Landlock) confined to the
// system's folders, roots and argv[0]; with the supervisor, its descendants
// are bounded and end with it. roots may be null (no root at all).
// With pins, each pinned argument is replaced by exec_pin_name of its
// inherited descriptor and the program starts in pins->cwd_fd when set.
// Returns a heap record, or null with the reason in why.
exec_proc *exec_spawn(char (*argv)[EXEC_ARG_SIZE], int32_t argc, const char *cwd,
                      const exec_pins *pins, const sandbox_roots *roots, char *why,
                      size_t why_size);

// Moves at most budget bytes from the pipes into out/err and polls the child.
// 1 once the child has ended and both pipes are at EOF (*exit_code set); the
// group is then killed and the child collected. A child that ended while
// descendants hold a pipe is left uncollected until they are killed (the
// supervisor kills them itself as soon as the program ends).
int exec_pump(exec_proc *p, wbuf *out, wbuf *err, uint64_t budget, int32_t *exit_code);

// The read ends still worth polling: stdout then stderr, -1 for a stream
// that has reached end of file.
void exec_pipe_fds(const exec_proc *p, int32_t fds[2]);

// SIGKILL to the whole group, then collect the child; nothing once collected,
// since the number may by then name another group. Null is a no-op.
void exec_kill(exec_proc *p);

// Kills and collects if needed, closes the pipes, frees the record.
void exec_free(exec_proc *p);
