// sntrup761 encapsulation rate: the derandomised core and the full call
// with /dev/urandom. Run with --benchmark_repetitions=N
// --benchmark_report_aggregates_only=true to read medians.
#include <benchmark/benchmark.h>

#include <cstring>

#include "crypto/sntrup761.h"

namespace {

void make_key(uint8_t pk[QM_SNTRUP761_PK_LEN]) {
  uint32_t x = 761;
  for (int i = 0; i < QM_SNTRUP761_PK_LEN; i++) {
    // Takes bits 16 to 23 of each step, because the low bits of such a generator repeat quickly;
    // the lowest just alternates. The start value is fixed, so the bytes are the same in each run.
    x = x * 1103515245u + 12345u;
    pk[i] = (uint8_t)(x >> 16);
  }
}

void BM_SntrupEncaps(benchmark::State &state) {
  uint8_t pk[QM_SNTRUP761_PK_LEN], ct[QM_SNTRUP761_CT_LEN], ss[32], rnd[QM_SNTRUP761_RND_LEN];
  make_key(pk);
  memset(rnd, 0x42, sizeof rnd);
  for (auto _ : state) {
    qm_sntrup761_encaps_derand(ct, ss, pk, rnd);
    // Gives each iteration a different input from the one before.
    rnd[0]++;
    benchmark::DoNotOptimize(ct);
  }
  state.counters["encaps/s"] =
      benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SntrupEncaps);

void BM_SntrupEncapsRandom(benchmark::State &state) {
  uint8_t pk[QM_SNTRUP761_PK_LEN], ct[QM_SNTRUP761_CT_LEN], ss[32];
  make_key(pk);
  for (auto _ : state) {
    // Takes no rnd, so fetching the random bytes is part of the time here.
    qm_sntrup761_encaps(ct, ss, pk);
    benchmark::DoNotOptimize(ct);
  }
  state.counters["encaps/s"] =
      benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SntrupEncapsRandom);

void BM_SntrupSort761(benchmark::State &state) {
  uint32_t words[761];
  uint32_t x = 1;
  for (auto _ : state) {
    // The sort works in place, so without a refill later iterations would get sorted input. x
    // carries on between iterations, giving new words each time, and the 761 generator steps are
    // included in the measured time.
    for (auto &w : words) {
      x = x * 1103515245u + 12345u;
      w = x;
    }
    sntrup_sort_u32(words, 761);
    benchmark::DoNotOptimize(words);
  }
}
BENCHMARK(BM_SntrupSort761);

}  // namespace

BENCHMARK_MAIN();
