#include "crypto/cpu.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

// Bit 31 marks "detected"; the features themselves never use it.
static const uint32_t READY = 1u << 31;
static uint32_t s_detected;  // READY | processor features, written once
static uint32_t s_active;    // READY | features in use

static uint32_t s_probe(void) {
  uint32_t f = 0;
#if defined(__x86_64__)
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    if (c & bit_AES)
      f |= QM_CPU_AESNI;
    if (c & bit_PCLMUL)
      f |= QM_CPU_PCLMUL;
    if (c & bit_SSSE3)
      f |= QM_CPU_SSSE3;
    if (c & bit_SSE4_1)
      f |= QM_CPU_SSE41;
  }
  if (__get_cpuid_max(0, nullptr) >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    if (b & bit_SHA)
      f |= QM_CPU_SHA;
  }
#endif
  return f;
}

// Every thread computes the same values, so a race between first callers is harmless.
static void s_init(void) {
  uint32_t f = s_probe();
  __atomic_store_n(&s_detected, READY | f, __ATOMIC_RELAXED);
  const char *e = getenv("QUELMO_PORTABLE_CRYPTO");
  int portable = e != nullptr && strcmp(e, "1") == 0;
  uint32_t want = READY | (portable ? 0 : f);
  uint32_t expect = 0;
  // A forced setting made before first use wins over the environment.
  __atomic_compare_exchange_n(&s_active, &expect, want, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

uint32_t qm_cpu_features(void) {
  uint32_t v = __atomic_load_n(&s_active, __ATOMIC_RELAXED);
  if (!(v & READY)) {
    s_init();
    v = __atomic_load_n(&s_active, __ATOMIC_RELAXED);
  }
  return v & ~READY;
}

uint32_t qm_cpu_detected(void) {
  uint32_t v = __atomic_load_n(&s_detected, __ATOMIC_RELAXED);
  if (!(v & READY)) {
    s_init();
    v = __atomic_load_n(&s_detected, __ATOMIC_RELAXED);
  }
  return v & ~READY;
}

void qm_crypto_force_portable(int32_t on) {
  uint32_t f = qm_cpu_detected();
  __atomic_store_n(&s_active, READY | (on ? 0 : f), __ATOMIC_RELAXED);
}

const char *qm_crypto_path(void) {
  return (qm_cpu_features() & QM_CPU_AESNI) ? "aesni" : "portable";
}
