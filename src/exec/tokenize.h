// Splits a client's command line into arguments with shell-like quoting,
// refusing everything a shell would have interpreted.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "exec/proc.h"

// Fills argv[0..n-1] (NUL-terminated, at most 1023 bytes each) and returns n >= 1,
// or -1 with a client-facing reason in msg (bounded by msg_size).
int exec_tokenize(const char *cmd, char (*argv)[EXEC_ARG_SIZE], int32_t max_args, char *msg,
                  size_t msg_size);
