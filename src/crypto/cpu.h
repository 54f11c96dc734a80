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
  // 256-bit AES rounds and carry-less multiply on AVX2 registers, with the
  // operating system saving the YMM state (XGETBV)
  QM_CPU_AVX2 = 1u << 5,
  QM_CPU_VAES = 1u << 6,
  QM_CPU_VPCLMUL = 1u << 7,
  // AVX-512 Foundation, with the OS saving the ZMM and mask state
  QM_CPU_AVX512 = 1u << 8,
  // 64-bit Arm (AT_HWCAP)
  QM_CPU_ARM_AES = 1u << 16,    // AESE/AESMC
  QM_CPU_ARM_PMULL = 1u << 17,  // 64x64 carry-less multiply
  QM_CPU_ARM_SHA2 = 1u << 18,   // SHA256H/H2/SU0/SU1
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
// Tests and benchmarks: uses only the detected features within mask and
// chooses again (0 is the portable path, ~0u the detected one).
void qm_crypto_limit(uint32_t mask);
// Tests and benchmarks: the feature masks (for qm_crypto_limit) that select
// each distinct combination of implementations this processor can run, best
// first, the portable one (0) last. Returns how many were written (at most max).
int32_t qm_crypto_paths(uint32_t *masks, int32_t max);
// "aes/ghash/gcm/sha256/chacha/poly1305" names of the implementations in use, for test names
// and benchmark labels; valid until the next switch.
const char *qm_crypto_path_names(void);
// Short name of the AES implementation in use, for logs and benchmarks:
// "portable", "aesni", "armv8", ...
const char *qm_crypto_path(void);
