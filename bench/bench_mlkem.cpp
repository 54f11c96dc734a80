// ML-KEM-768 encapsulation rate and SHAKE throughput.
// Run with --benchmark_repetitions=N --benchmark_report_aggregates_only=true
// to read medians.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "crypto/keccak.h"
#include "crypto/mlkem.h"

namespace {

// A well-formed encapsulation key: 768 coefficients below q and a seed.
void make_key(uint8_t ek[QM_MLKEM768_EK_LEN]) {
  // A fixed start value, so each run measures the same key.
  uint32_t x = 12345;
  for (int i = 0; i < 768; i += 2) {
    x = x * 1103515245u + 12345u;
    // The remainder keeps both coefficients in 0 to 3328, the range a valid key must keep to.
    unsigned a = (x >> 8) % 3329, b = (x >> 20) % 3329;
    // Packs two 12-bit coefficients into three bytes, low bits first: a = 0xABC and b = 0x123 give
    // BC 3A 12.
    uint8_t *p = ek + 3 * (i / 2);
    p[0] = (uint8_t)a;
    p[1] = (uint8_t)((a >> 8) | (b << 4));
    p[2] = (uint8_t)(b >> 4);
  }
  // The 768 coefficients fill 768 * 12 / 8 = 1152 bytes; the seed takes the rest.
  for (int i = 1152; i < QM_MLKEM768_EK_LEN; i++)
    ek[i] = (uint8_t)i;
}

void BM_Encaps(benchmark::State &state) {
  uint8_t ek[QM_MLKEM768_EK_LEN], ct[QM_MLKEM768_CT_LEN], ss[32], m[32];
  make_key(ek);
  memset(m, 0x42, sizeof m);
  for (auto _ : state) {
    qm_mlkem768_encaps_derand(ct, ss, ek, m);
    // Changes the message, so no two neighbouring iterations encapsulate the same one.
    m[0]++;
    benchmark::DoNotOptimize(ct);
  }
  state.counters["encaps/s"] =
      benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Encaps);

void BM_EncapsRandom(benchmark::State &state) {
  uint8_t ek[QM_MLKEM768_EK_LEN], ct[QM_MLKEM768_CT_LEN], ss[32];
  make_key(ek);
  for (auto _ : state) {
    // Takes no message argument, unlike the derand call in BM_Encaps; the gap between the two
    // rates is the cost of obtaining the randomness.
    qm_mlkem768_encaps(ct, ss, ek);
    benchmark::DoNotOptimize(ct);
  }
  state.counters["encaps/s"] =
      benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncapsRandom);

void BM_CheckKey(benchmark::State &state) {
  uint8_t ek[QM_MLKEM768_EK_LEN];
  make_key(ek);
  for (auto _ : state)
    benchmark::DoNotOptimize(qm_mlkem768_check_ek(ek));
}
BENCHMARK(BM_CheckKey);

// The function is a template parameter, so one body serves both SHAKEs. The 34-byte seed fits in
// one input block of either (168 and 136 bytes), which leaves nearly all the time to producing
// output.
template <void (*F)(const uint8_t *, size_t, uint8_t *, size_t)>
void BM_ShakeOut(benchmark::State &state) {
  std::vector<uint8_t> out((size_t)state.range(0));
  const uint8_t seed[34] = {1, 2, 3};
  for (auto _ : state) {
    F(seed, sizeof seed, out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK_TEMPLATE(BM_ShakeOut, qm_shake128)->Arg(64 * 1024);
BENCHMARK_TEMPLATE(BM_ShakeOut, qm_shake256)->Arg(64 * 1024);

void BM_Sha3_256In(benchmark::State &state) {
  // The reverse of BM_ShakeOut: a long input and a 32-byte result, so the time goes into
  // absorbing.
  std::vector<uint8_t> in((size_t)state.range(0), 0xa3);
  uint8_t out[32];
  for (auto _ : state) {
    qm_sha3_256(in.data(), in.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha3_256In)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
