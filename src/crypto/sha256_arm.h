// SHA-256 compression with the Armv8 SHA-256 instructions (aarch64 only);
// callers check the processor first (crypto/cpu_arm.h, QM_CPU_ARM_SHA2).
// Not yet called by sha256.cpp; it fills the slot of sha256_ni_blocks.
#pragma once
#include <cstdint>

#if defined(__aarch64__)
// Compresses n 64-byte blocks into state (the eight working words, host order).
void sha256arm_blocks(uint32_t state[8], const uint8_t *data, uint64_t n, const uint32_t k[64]);
#endif
