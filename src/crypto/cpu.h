// Processor features the crypto code may use, detected once per process, and
// the switch that forces the portable code paths. The features pick each
// primitive's implementation (crypto/aes_impl.h, crypto/sha256_impl.h); the
// probe and the candidates of each architecture are in crypto/cpu_arch.h.
#pragma once
#include <cstdint>

enum {
  QM_CPU_AESNI = 1u << 0,   // AES round instructions
  QM_CPU_PCLMUL = 1u << 1,  // carry-less multiply
  QM_CPU_SHA = 1u << 2,     // SHA-256 rounds and message schedule
  QM_CPU_SSSE3 = 1u << 3,
  QM_CPU_SSE41 = 1u << 4,
};

// Feature bits the fast paths may use: the processor's, or 0 when the portable
// paths are forced (QUELMO_PORTABLE_CRYPTO=1 in the environment at first use,
// or qm_crypto_force_portable).
uint32_t qm_cpu_features(void);
// What the processor offers, whatever the switch says.
uint32_t qm_cpu_detected(void);
// Tests and benchmarks: 1 forces the portable paths, 0 restores the detected
// features; either way the implementations are chosen again. Contexts are
// identical on every path, so switching between calls is safe. Not exported.
void qm_crypto_force_portable(int32_t on);
// Short name of the AES implementation in use, for logs and benchmarks:
// "aesni" or "portable".
const char *qm_crypto_path(void);
