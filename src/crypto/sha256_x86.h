// SHA-256 compression with the SHA extensions (x86-64 only); callers check
// the processor first (crypto/cpu.h).
#pragma once
#include <cstdint>

#if defined(__x86_64__)
// Compresses n 64-byte blocks into state (the eight working words, host order).
void sha256_ni_blocks(uint32_t state[8], const uint8_t *data, uint64_t n, const uint32_t k[64]);
#endif
