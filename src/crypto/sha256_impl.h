// The slot a SHA-256 compression implementation fills, and the one in use.
//
// The padding, the partial block and HMAC live once, in sha256.cpp; an
// implementation only compresses whole blocks into the portable context's
// state, with the portable result. The portable record is in sha256_ct.cpp,
// one file per processor instruction set beside it (sha256_x86.cpp), compiled
// only for its architecture; cpu.cpp chooses among the records that
// crypto/cpu_arch.h lists for the architecture.
#pragma once
#include <cstdint>

struct qm_sha256_impl {
  const char *name;  // "portable", "sha-ni"
  uint32_t need;     // QM_CPU_ bits that must all be active; 0 for the portable row
  // Compresses n 64-byte blocks into state (the eight working words, host
  // order) with the round constants k (FIPS 180-4 section 4.2.2).
  void (*blocks)(uint32_t state[8], const uint8_t *data, uint64_t n, const uint32_t k[64]);
};

// The implementation in use, chosen at first use (thread-safe) from the
// active processor features (crypto/cpu.h). Never null.
const qm_sha256_impl *qm_sha256_impl_get(void);
