// Exec policy: turns a command line into an approved argument vector and a
// working directory inside a share root, or a refusal reason for the client.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "exec/proc.h"

// 0 with argv (argv[0] the program's absolute path), *argc and a non-empty cwd;
// -1 with the reason in why. Takes G's mutex for the whole evaluation.
int exec_policy(const char *user, const char *cmd, char (*argv)[EXEC_ARG_SIZE], int32_t *argc,
                char *cwd, size_t cwd_size, char *why, size_t why_size);

// 1 when arg belongs to the class "@int" or "@word"; 0 otherwise (any other name too).
int match_class(const char *cls, const char *arg);

// 0 when every token of pattern that begins with "@" is "@path", "@word" or
// "@int"; otherwise -1 with the first other one (cut to bad_size) in bad.
int exec_pattern_check(const char *pattern, char *bad, size_t bad_size);
