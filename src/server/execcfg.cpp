// Host-facing configuration of command execution and the policy dry run.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "conn/chan_exec.h"
#include "exec/policy.h"
#include "exec/proc.h"
#include "quelmo.h"
#include "state/log.h"
#include "state/state.h"
#include "state/users.h"

enum { ARGV_RET_SIZE = 8192 };

// Result of the last dry run; one buffer, the host copies it before the next call.
static char s_argv_ret[ARGV_RET_SIZE];

extern "C" QUELMO_API int32_t quelmo_exec_enable(int32_t on) {
  g_init();
  pthread_mutex_lock(&G.mutex);
  G.exec_enabled = on ? 1 : 0;
  pthread_mutex_unlock(&G.mutex);
  slog("exec %s", on ? "enabled" : "disabled");
  return QUELMO_OK;
}

extern "C" QUELMO_API int32_t quelmo_exec_allow(const char *user, const char *program,
                                                const char *pattern) {
  g_init();
  if (!user || !program || !pattern || !user_name_ok(user) || strlen(program) >= 512 ||
      strlen(pattern) >= 1024) {
    set_err("exec_allow: bad argument");
    return QUELMO_ERR_ARG;
  }
  if (program[0] != '/') {
    set_err("exec_allow: argv0 must be an absolute path");
    return QUELMO_ERR_ARG;
  }
  if (strstr(program, "..")) {
    set_err("exec_allow: argv0 must not contain '..'");
    return QUELMO_ERR_ARG;
  }
  // A mistyped class ("@paths") would otherwise be a literal no argument matches.
  char bad[64];
  if (exec_pattern_check(pattern, bad, sizeof bad) != 0) {
    set_err("exec_allow: unknown pattern token '%s' (only @path, @word, @int)", bad);
    return QUELMO_ERR_ARG;
  }
  pthread_mutex_lock(&G.mutex);
  if (G.allow_count >= QM_MAX_ALLOW) {
    pthread_mutex_unlock(&G.mutex);
    set_err("exec_allow: table full");
    return QUELMO_ERR_ROOM;
  }
  allow_entry *e = &G.allow_list[G.allow_count++];
  snprintf(e->for_user, sizeof e->for_user, "%s", user);
  snprintf(e->program, sizeof e->program, "%s", program);
  snprintf(e->pattern, sizeof e->pattern, "%s", pattern);
  pthread_mutex_unlock(&G.mutex);
  return QUELMO_OK;
}

extern "C" QUELMO_API int32_t quelmo_exec_clear(void) {
  g_init();
  pthread_mutex_lock(&G.mutex);
  G.allow_count = 0;
  pthread_mutex_unlock(&G.mutex);
  return QUELMO_OK;
}

extern "C" QUELMO_API int32_t quelmo_exec_limits(int32_t timeout_ms, int32_t output_cap) {
  g_init();
  uint32_t t = (uint32_t)timeout_ms, cap = (uint32_t)output_cap;
  if (t < 100 || t > 3600000 || cap < 1 || cap > 268435456) {
    set_err("exec_limits: out of range");
    return QUELMO_ERR_ARG;
  }
  pthread_mutex_lock(&G.mutex);
  G.exec_timeout_ms = (int32_t)t;
  G.exec_output_cap = (int32_t)cap;
  pthread_mutex_unlock(&G.mutex);
  return QUELMO_OK;
}

// One line per final argument, then "cwd=<dir>", each bounded by the room left.
static void s_fill_argv_ret(char (*argv)[EXEC_ARG_SIZE], int32_t argc, const char *cwd) {
  size_t used = 0;
  for (int32_t i = 0; i < argc && used < ARGV_RET_SIZE - 2; i++) {
    int n = snprintf(s_argv_ret + used, ARGV_RET_SIZE - used, "%s\n", argv[i]);
    size_t room = ARGV_RET_SIZE - used - 1;
    used += (size_t)n < room ? (size_t)n : room;
  }
  if (used <= ARGV_RET_SIZE - 9)
    snprintf(s_argv_ret + used, ARGV_RET_SIZE - used, "cwd=%s", cwd);
}

extern "C" QUELMO_API int32_t quelmo_exec_check(const char *user, const char *command) {
  g_init();
  if (!user || !command) {
    set_err("exec_check: bad argument");
    return QUELMO_ERR_ARG;
  }
  s_argv_ret[0] = '\0';
  if (strlen(command) > EXEC_CMD_MAX) {
    set_err("command too long");
    return QUELMO_EXIT_REFUSED;
  }
  char(*argv)[EXEC_ARG_SIZE] = (char(*)[EXEC_ARG_SIZE])malloc(EXEC_MAX_ARGS * EXEC_ARG_SIZE);
  // The same copy of the configuration a channel's request is judged by.
  exec_config *cfg = (exec_config *)malloc(sizeof *cfg);
  if (!argv || !cfg) {
    free(argv);
    free(cfg);
    return QUELMO_ERR_ROOM;
  }
  exec_config_snapshot(cfg);
  int32_t argc = 0;
  char cwd[1024], why[256];
  // The dry run names each path by what it resolved to; a started program
  // gets the same object as an inherited descriptor instead.
  int rc =
      exec_policy(cfg, user, command, argv, &argc, cwd, sizeof cwd, nullptr, why, sizeof why);
  if (rc == 0)
    s_fill_argv_ret(argv, argc, cwd);
  exec_config_close(cfg);
  free(cfg);
  free(argv);
  if (rc < 0) {
    set_err("%s", why);
    return QUELMO_EXIT_REFUSED;
  }
  return QUELMO_OK;
}

extern "C" QUELMO_API const char *quelmo_exec_last_argv(void) {
  return s_argv_ret;
}
