// Command execution costs: tokenizing, a policy decision with path
// canonicalisation, starting a child, and moving its output through the pump.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "buf/wbuf.h"
#include "conn/chan_exec.h"
#include "conn/channel.h"
#include "conn/conn.h"
#include "plat/plat.h"
#include "exec/policy.h"
#include "exec/proc.h"
#include "exec/sandbox.h"
#include "exec/tokenize.h"
#include "quelmo.h"
#include "state/log.h"
#include "state/state.h"

namespace {

char s_argv[EXEC_MAX_ARGS][EXEC_ARG_SIZE];
char s_root[256];

void setup_policy() {
  if (s_root[0])
    return;
  g_init();
  snprintf(s_root, sizeof s_root, "/tmp/quelmo-bench-exec-%d", (int)getpid());
  mkdir(s_root, 0755);
  char sub[300];
  snprintf(sub, sizeof sub, "%s/sub", s_root);
  mkdir(sub, 0755);
  snprintf(sub, sizeof sub, "%s/sub/file.txt", s_root);
  FILE *f = fopen(sub, "w");
  if (f)
    fclose(f);
  quelmo_add_root("docs", s_root);
  quelmo_exec_allow("*", "/bin/ls", "-l -a @int @path");
}

void BM_Tokenize(benchmark::State &st) {
  const char *cmd = "ls -la 'docs/a file.txt' \"docs/other one\" docs/sub\\ dir 42";
  char msg[256];
  for (auto _ : st)
    benchmark::DoNotOptimize(exec_tokenize(cmd, s_argv, EXEC_MAX_ARGS, msg, sizeof msg));
}
BENCHMARK(BM_Tokenize);

void BM_PolicyTwoPaths(benchmark::State &st) {
  setup_policy();
  char cwd[1024], why[256];
  int32_t argc;
  static exec_config cfg;
  for (auto _ : st) {
    // A request copies the configuration first; that is part of its cost.
    exec_config_snapshot(&cfg);
    int rc = exec_policy(&cfg, "alice", "ls -l docs/sub/file.txt docs/sub", s_argv, &argc, cwd,
                         sizeof cwd, nullptr, why, sizeof why);
    exec_config_close(&cfg);
    if (rc != 0)
      st.SkipWithError(why);
  }
}
BENCHMARK(BM_PolicyTwoPaths);

int32_t run_to_end(exec_proc *p, wbuf *out, wbuf *err) {
  int32_t code = -1;
  while (exec_pump(p, out, err, 1ull << 40, &code) == 0) {
    wb_consume(out, out->len);
    wb_consume(err, err->len);
    usleep(100);
  }
  return code;
}

// Starting /bin/true and collecting it, in a host that has allocated and
// touched range(0) MB first: a start that copies the host's page tables
// costs more the bigger the host is; a vfork-style start does not.
void BM_SpawnTrue(benchmark::State &st) {
  // range(1) 0: as this kernel allows; 1: without Landlock, for its share.
  sandbox_force(nullptr);
  sandbox_caps caps = sandbox_get();
  if (st.range(1))
    caps.landlock_abi = 0;
  sandbox_force(&caps);
  // range(2) 1: under the supervisor executable, 0: started directly.
  exec_helper_set(st.range(2) ? QUELMO_EXEC_HELPER : "");
  size_t host_bytes = (size_t)st.range(0) << 20;
  char *host = host_bytes ? (char *)malloc(host_bytes) : nullptr;
  for (size_t i = 0; i < host_bytes; i += 4096)
    host[i] = (char)i;
  benchmark::DoNotOptimize(host);
  wbuf out, err;
  wb_init(&out, 16777216);
  wb_init(&err, 1048576);
  snprintf(s_argv[0], EXEC_ARG_SIZE, "/bin/true");
  char why[256];
  for (auto _ : st) {
    exec_proc *p = exec_spawn(s_argv, 1, "/", nullptr, nullptr, why, sizeof why);
    if (!p) {
      st.SkipWithError(why);
      break;
    }
    run_to_end(p, &out, &err);
    exec_free(p);
  }
  wb_free(&out);
  wb_free(&err);
  free(host);
  sandbox_force(nullptr);
}
BENCHMARK(BM_SpawnTrue)
    ->ArgsProduct({{0, 400}, {0, 1}, {0, 1}})
    ->ArgNames({"host_mb", "no_landlock", "supervised"})
    ->Unit(benchmark::kMillisecond);

// A client's request from policy to end: "cat docs/sub/file.txt" through the
// channel's start and servicing, so the root walk, the handed descriptors
// and the rules built from the pinned roots are all in it.
void BM_ExecStartCat(benchmark::State &st) {
  setup_policy();
  quelmo_exec_allow("*", "/bin/cat", "@path");
  pthread_mutex_lock(&G.mutex);
  G.exec_enabled = 1;
  pthread_mutex_unlock(&G.mutex);
  conn *c = (conn *)calloc(1, sizeof(conn));
  snprintf(c->user, sizeof c->user, "alice");
  const char cmd[] = "cat docs/sub/file.txt";
  for (auto _ : st) {
    chan *ch = &c->chans[0];
    memset(ch, 0, sizeof *ch);
    ch->in_use = 1;
    ch->conn = c;
    wb_init(&ch->out_buf, CHAN_OUT_LIMIT);
    wb_init(&ch->err_buf, CHAN_ERR_LIMIT);
    exec_start(c, ch, (const uint8_t *)cmd, sizeof cmd - 1);
    while (ch->exec && !ch->exec_done) {
      exec_service(c, ch, 10000, 1 << 20, plat_now_ms());
      if (!ch->exec_done)
        usleep(100);
    }
    if (ch->kind != CHAN_KIND_PROG)
      st.SkipWithError("refused");
    exec_free(ch->exec);
    wb_free(&ch->out_buf);
    wb_free(&ch->err_buf);
  }
  free(c);
}
BENCHMARK(BM_ExecStartCat)->Unit(benchmark::kMillisecond);

void BM_PumpThroughput(benchmark::State &st) {
  wbuf out, err;
  wb_init(&out, 16777216);
  wb_init(&err, 1048576);
  snprintf(s_argv[0], EXEC_ARG_SIZE, "/usr/bin/head");
  snprintf(s_argv[1], EXEC_ARG_SIZE, "-c");
  snprintf(s_argv[2], EXEC_ARG_SIZE, "%d", 64 << 20);
  snprintf(s_argv[3], EXEC_ARG_SIZE, "/dev/zero");
  char why[256];
  for (auto _ : st) {
    exec_proc *p = exec_spawn(s_argv, 4, "/", nullptr, nullptr, why, sizeof why);
    if (!p) {
      st.SkipWithError(why);
      break;
    }
    run_to_end(p, &out, &err);
    exec_free(p);
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (64 << 20));
  wb_free(&out);
  wb_free(&err);
}
BENCHMARK(BM_PumpThroughput)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
