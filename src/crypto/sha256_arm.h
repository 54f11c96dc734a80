// SHA-256 compression with the Armv8 SHA-256 instructions (aarch64 only);
// callers check the processor first (crypto/cpu.h, QM_CPU_ARM_SHA2). The
// function is the contract of the slot of crypto/sha256_impl.h.
#pragma once
#include <cstdint>

#include "crypto/sha256_impl.h"

#if defined(__aarch64__)
// Compresses n 64-byte blocks into state (the eight working words, host order).
void sha256arm_blocks(uint32_t state[8], const uint8_t *data, uint64_t n, const uint32_t k[64]);

// SHA256H/H2/SU0/SU1.
extern const qm_sha256_impl qm_sha256_arm;
#endif
