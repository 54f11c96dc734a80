// SHA-256 compression with the SHA extensions (x86-64 only, sha256_x86.cpp);
// the contract of the slot in crypto/sha256_impl.h.
#pragma once
#include <cstdint>

#include "crypto/sha256_impl.h"

void sha256_ni_blocks(uint32_t state[8], const uint8_t *data, uint64_t n, const uint32_t k[64]);

// SHA extensions with SSSE3 and SSE4.1.
extern const qm_sha256_impl qm_sha256_x86;
