// Exec policy: turns a command line into an approved argument vector and a
// working directory inside a share root, or a refusal reason for the client.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "exec/proc.h"
#include "exec/sandbox.h"

// What one exec request is judged by: the switch, the allow-list and the share
// roots, copied from the host's configuration in one go by the caller, so that
// a request never sees half of an edit and this code reads no global state.
enum { EXEC_MAX_RULES = 64, EXEC_MAX_ROOTS = SANDBOX_MAX_ROOTS };
struct exec_rule {
  char for_user[65];  // "*" or a user name
  char program[512];  // absolute path
  char pattern[1024];
};
struct exec_root {
  char name[64];
  char path[SANDBOX_PATH_SIZE];  // as the host gave it: compared with the pin, never followed
  int32_t single_file;
  int32_t fd;  // this copy's own descriptor of the pinned folder or file (O_PATH)
  uint64_t dev;
  uint64_t ino;
};
struct exec_config {
  int32_t enabled;
  int32_t rule_count;
  exec_rule rules[EXEC_MAX_RULES];
  int32_t root_count;
  exec_root roots[EXEC_MAX_ROOTS];
};

// Closes the root descriptors a snapshot holds.
void exec_config_close(exec_config *cfg);

// 0 with argv (argv[0] the program's absolute path), *argc and a non-empty cwd;
// -1 with the reason in why. Ignores cfg->enabled: that is the caller's check.
// Path arguments are walked down from their root's pinned descriptor without
// following a link; argv then holds their canonical paths (for logs and the
// dry run) and pins, when not null, the open objects the program is to be
// handed (the caller closes them with exec_pins_close; cwd_fd is borrowed
// from cfg). With pins null they are closed before returning.
int exec_policy(const exec_config *cfg, const char *user, const char *cmd,
                char (*argv)[EXEC_ARG_SIZE], int32_t *argc, char *cwd, size_t cwd_size,
                exec_pins *pins, char *why, size_t why_size);

// 1 when arg belongs to the class "@int" or "@word"; 0 otherwise (any other name too).
int match_class(const char *cls, const char *arg);

// 0 when every token of pattern that begins with "@" is "@path", "@word" or
// "@int"; otherwise -1 with the first other one (cut to bad_size) in bad.
int exec_pattern_check(const char *pattern, char *bad, size_t bad_size);
