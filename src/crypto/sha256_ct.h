// The portable SHA-256 compression (sha256_ct.cpp), the fallback whenever no
// instruction-set record applies; the contract of the slot in
// crypto/sha256_impl.h.
#pragma once
#include <cstdint>

#include "crypto/sha256_impl.h"

void sha256ct_blocks(uint32_t state[8], const uint8_t *data, uint64_t n, const uint32_t k[64]);

extern const qm_sha256_impl qm_sha256_ct;
