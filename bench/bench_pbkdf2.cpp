// Cost of one password verification, and whether a failed attempt for an
// unknown user, a key-only user and a wrong password take the same time.
#include <benchmark/benchmark.h>

#include <string.h>

#include "quelmo.h"
#include "crypto/pbkdf2.h"
#include "state/users.h"

static void BM_pbkdf2_iterations(benchmark::State &st) {
  const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t out[32];
  for (auto _ : st) {
    qm_pbkdf2_sha256((const uint8_t *)"correct horse", 13, salt, 16, (uint32_t)st.range(0), out,
                     32);
    benchmark::DoNotOptimize(out);
  }
  st.counters["iter/s"] = benchmark::Counter((double)st.range(0) * (double)st.iterations(),
                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_pbkdf2_iterations)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(QM_PBKDF2_ITERATIONS)
    ->Unit(benchmark::kMillisecond);

static void setup_users() {
  static int done = 0;
  if (done)
    return;
  done = 1;
  quelmo_clear_users();
  quelmo_add_user_password("alice", "the right password");
  quelmo_add_user_key(
      "bob",
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAh1RvRYbXrraDxRbObr0tIOQuO8Esn+AXkgQK/AxvSi bob");
}

// 0: wrong password of a user with one; 1: unknown user; 2: user without a password.
static void BM_failed_check(benchmark::State &st) {
  setup_users();
  static const char *names[] = {"alice", "mallory", "bob"};
  const char *name = names[st.range(0)];
  for (auto _ : st)
    benchmark::DoNotOptimize(user_check_password(name, (const uint8_t *)"guess", 5));
}
BENCHMARK(BM_failed_check)
    ->DenseRange(0, 2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
