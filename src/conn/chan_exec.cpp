// Program channels: the checks and policy of an "exec" request, the start of
// its child, and the per-pass servicing that turns the child's output, its
// limits and its end into channel state. The child itself is the runner's.
#include "conn/chan_exec.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "buf/wbuf.h"
#include "conn/channel.h"
#include "conn/conn.h"
#include "exec/policy.h"
#include "exec/proc.h"
#include "plat/plat.h"
#include "quelmo.h"
#include "exec/helper/exec_helper.h"
#include "exec/sandbox.h"
#include "state/log.h"
#include "state/state.h"

namespace {

const char TIMEOUT_NOTICE[] = "quelmo: timeout, killed\n";
const char CAP_NOTICE[] = "quelmo: output cap reached, killed\n";

// The runner keeps this much of err_buf free, so a kill notice always fits.
static_assert(sizeof TIMEOUT_NOTICE - 1 <= EXEC_NOTICE_ROOM, "notice room");
static_assert(sizeof CAP_NOTICE - 1 <= EXEC_NOTICE_ROOM, "notice room");

void s_append_notice(chan *ch, const char *text) {
  wb_put(&ch->err_buf, text, strlen(text));
}

void s_end(conn *c, chan *ch, int32_t status, uint64_t now_ms) {
  ch->exec_done = 1;
  ch->exit_status = status;
  ch->finishing = 1;
  char argv_log[CHAN_ARGV_TEXT];
  log_form(argv_log, ch->argv_text, CHAN_ARGV_TEXT - 1);
  uint64_t total = ch->out_buf.len + ch->err_buf.len + ch->bytes_out;
  if (ch->exec && ch->exec->limit_hit)
    slog("exec process limit %s user=%s argv=[%s] max=%d", c->peer, c->user, argv_log,
         (int)EXEC_MAX_PROCS);
  slog("exec end %s user=%s argv=[%s] exit=%d dur_ms=%llu bytes_out=%llu", c->peer, c->user,
       argv_log, (int)status, (unsigned long long)(now_ms - (uint64_t)ch->exec_start_ms),
       (unsigned long long)total);
}

// The final arguments joined by spaces, for log lines.
void s_fill_argv_text(chan *ch, char (*argv)[EXEC_ARG_SIZE], int32_t argc) {
  size_t used = 0;
  ch->argv_text[0] = '\0';
  for (int32_t i = 0; i < argc && used < CHAN_ARGV_TEXT - 4; i++) {
    int n = snprintf(ch->argv_text + used, CHAN_ARGV_TEXT - used, i ? " %s" : "%s", argv[i]);
    size_t room = CHAN_ARGV_TEXT - used - 1;
    used += (size_t)n < room ? (size_t)n : room;
  }
}

// The roots of the request's snapshot, for the confinement of its program.
// Their pinned descriptors, not their paths: the rules land on the folders
// the host added, whatever has been renamed onto those paths since.
void s_root_snapshot(const exec_config *cfg, sandbox_roots *out) {
  out->count = 0;
  for (int32_t i = 0; i < cfg->root_count; i++) {
    if (cfg->roots[i].fd < 0)
      continue;
    out->fd[out->count] = cfg->roots[i].fd;
    out->single_file[out->count] = cfg->roots[i].single_file;
    out->count++;
  }
}

static const uint64_t S_ARGV_SIZE = (uint64_t)EXEC_MAX_ARGS * EXEC_ARG_SIZE;

// Policy and spawn for a command already known to be plain text of sane length.
void s_run(conn *c, chan *ch, const exec_config *cfg, const char *cmd) {
  char(*argv)[EXEC_ARG_SIZE] = (char(*)[EXEC_ARG_SIZE])plat_block_new(S_ARGV_SIZE);
  if (!argv) {
    exec_refuse(c, ch, cmd, "oom");
    return;
  }
  int32_t argc = 0;
  char cwd[1024], why[256];
  exec_pins pins;
  if (exec_policy(cfg, c->user, cmd, argv, &argc, cwd, sizeof cwd, &pins, why, sizeof why) < 0) {
    exec_refuse(c, ch, cmd, why);
    plat_block_free(argv, S_ARGV_SIZE);
    return;
  }
  s_fill_argv_text(ch, argv, argc);
  ch->kind = CHAN_KIND_PROG;
  ch->exec_start_ms = (int64_t)plat_now_ms();
  // The roots the policy judged by: the program may touch these and nothing else.
  sandbox_roots *roots = (sandbox_roots *)plat_block_new(sizeof *roots);
  if (roots)
    s_root_snapshot(cfg, roots);
  // The program is handed the objects the policy checked, not their paths.
  ch->exec = roots ? exec_spawn(argv, argc, cwd, &pins, roots, why, sizeof why) : nullptr;
  if (!roots)
    snprintf(why, sizeof why, "oom");
  exec_pins_close(&pins);
  plat_block_free(roots, sizeof *roots);
  plat_block_free(argv, S_ARGV_SIZE);
  if (!ch->exec) {
    exec_refuse(c, ch, cmd, why);
    return;
  }
  char argv_log[CHAN_ARGV_TEXT];
  log_form(argv_log, ch->argv_text, CHAN_ARGV_TEXT - 1);
  slog("exec start %s user=%s argv=[%s]", c->peer, c->user, argv_log);
}

}  // namespace

void exec_config_snapshot(exec_config *out) {
  static_assert((int)EXEC_MAX_RULES == (int)QM_MAX_ALLOW, "one rule per allow-list row");
  static_assert((int)EXEC_MAX_ROOTS == (int)QM_MAX_ROOTS, "one slot per root");
  static_assert(sizeof out->rules[0].for_user == sizeof G.allow_list[0].for_user &&
                    sizeof out->rules[0].program == sizeof G.allow_list[0].program &&
                    sizeof out->rules[0].pattern == sizeof G.allow_list[0].pattern,
                "same rule fields");
  static_assert(sizeof out->roots[0].name == sizeof G.roots[0].name &&
                    sizeof out->roots[0].path == sizeof G.roots[0].path,
                "same root fields");
  pthread_mutex_lock(&G.mutex);
  out->enabled = G.exec_enabled;
  out->rule_count = G.allow_count;
  for (int32_t i = 0; i < G.allow_count; i++) {
    memcpy(out->rules[i].for_user, G.allow_list[i].for_user, sizeof out->rules[i].for_user);
    memcpy(out->rules[i].program, G.allow_list[i].program, sizeof out->rules[i].program);
    memcpy(out->rules[i].pattern, G.allow_list[i].pattern, sizeof out->rules[i].pattern);
  }
  out->root_count = G.root_count;
  for (int32_t i = 0; i < G.root_count; i++) {
    memcpy(out->roots[i].name, G.roots[i].name, sizeof out->roots[i].name);
    memcpy(out->roots[i].path, G.roots[i].path, sizeof out->roots[i].path);
    out->roots[i].single_file = G.roots[i].single_file;
    // A copy of its own: the host may remove the root (closing the table's
    // descriptor) while this request is still judged or starting.
    out->roots[i].fd = G.roots[i].fd >= 0 ? fcntl(G.roots[i].fd, F_DUPFD_CLOEXEC, 3) : -1;
    out->roots[i].dev = G.roots[i].dev;
    out->roots[i].ino = G.roots[i].ino;
  }
  pthread_mutex_unlock(&G.mutex);
}

void exec_refuse(conn *c, chan *ch, const char *cmd, const char *reason) {
  ch->kind = CHAN_KIND_REFUSED;
  char line[400];
  snprintf(line, sizeof line, "quelmo: exec refused: %s\n", reason);
  wb_put(&ch->err_buf, line, strlen(line));
  ch->finishing = 1;
  ch->exit_status = QUELMO_EXIT_REFUSED;
  char cmd_log[EXEC_CMD_MAX + 1], why_log[256];
  log_form(cmd_log, cmd, EXEC_CMD_MAX);
  log_form(why_log, reason, sizeof why_log - 1);
  slog("exec refused %s user=%s cmd=[%.200s] exit=%d why=%s", c->peer, c->user, cmd_log,
       QUELMO_EXIT_REFUSED, why_log);
}

void exec_start(conn *c, chan *ch, const uint8_t *cmd, uint32_t cmd_len) {
  char text[EXEC_CMD_MAX + 1];
  uint32_t keep = cmd_len < (uint32_t)EXEC_CMD_MAX ? cmd_len : (uint32_t)EXEC_CMD_MAX;
  memcpy(text, cmd, keep);
  text[keep] = '\0';
  if (cmd_len > EXEC_CMD_MAX) {
    exec_refuse(c, ch, text, "command too long");
    return;
  }
  if (memchr(cmd, 0, cmd_len)) {
    exec_refuse(c, ch, text, "NUL in command");
    return;
  }
  // One copy for the whole request, so the switch, the policy and the
  // confinement all see the same configuration.
  // Mapped, not from the heap: at over 128 KiB glibc would map it anyway,
  // but freeing a mapped block raises its mapping threshold, and from then
  // on every snapshot would stay in the thread's arena.
  exec_config *cfg = (exec_config *)plat_block_new(sizeof *cfg);
  if (!cfg) {
    exec_refuse(c, ch, text, "oom");
    return;
  }
  exec_config_snapshot(cfg);
  if (!cfg->enabled)
    exec_refuse(c, ch, text, "exec is disabled");
  else
    s_run(c, ch, cfg, text);
  exec_config_close(cfg);
  plat_block_free(cfg, sizeof *cfg);
}

// Bytes one pass may still read before a buffer reaches the threshold.
static uint64_t s_backpressure_room(const chan *ch) {
  uint64_t held = ch->out_buf.len > ch->err_buf.len ? ch->out_buf.len : ch->err_buf.len;
  return held < EXEC_BACKPRESSURE ? EXEC_BACKPRESSURE - held : 0;
}

int32_t conn_exec_fds(const conn *c, int32_t *fds, int32_t max) {
  int32_t n = 0;
  for (int i = 0; i < CHAN_SLOTS; i++) {
    const chan *ch = &c->chans[i];
    if (!ch->in_use || ch->kind != CHAN_KIND_PROG || !ch->exec || ch->exec_done)
      continue;
    // A pipe the pass would not read must not wake the loop, or it would spin.
    if (s_backpressure_room(ch) == 0)
      continue;
    int32_t pipe_fds[2];
    exec_pipe_fds(ch->exec, pipe_fds);
    for (int k = 0; k < 2; k++)
      if (pipe_fds[k] >= 0 && n < max)
        fds[n++] = pipe_fds[k];
  }
  return n;
}

void exec_service(conn *c, chan *ch, uint32_t timeout_ms, uint32_t output_cap, uint64_t now_ms) {
  uint64_t cap = output_cap;
  uint64_t produced = ch->out_buf.len + ch->err_buf.len + ch->bytes_out;
  uint64_t budget = produced < cap ? cap - produced : 0;
  uint64_t room = s_backpressure_room(ch);
  if (budget > room)
    budget = room;
  int32_t code = 0;
  int r = exec_pump(ch->exec, &ch->out_buf, &ch->err_buf, budget, &code);
  if (r == 0 && budget == 0 && produced >= cap) {
    exec_kill(ch->exec);
    s_append_notice(ch, CAP_NOTICE);
    s_end(c, ch, QUELMO_EXIT_OUTPUT_CAP, now_ms);
  } else if (r == 1) {
    s_end(c, ch, code, now_ms);
  } else if (now_ms - (uint64_t)ch->exec_start_ms > timeout_ms) {
    exec_kill(ch->exec);
    s_append_notice(ch, TIMEOUT_NOTICE);
    s_end(c, ch, QUELMO_EXIT_TIMEOUT, now_ms);
  }
}
