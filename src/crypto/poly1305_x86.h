// Poly1305 with AVX2 (x86-64 only, poly1305_x86.cpp): eight blocks per step,
// two sets of four 64-bit lanes in radix 2^26. The function is the contract of
// the slot of crypto/poly1305_impl.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/poly1305_impl.h"

void poly1305_avx2_mac(uint8_t tag[16], const uint8_t *msg, size_t len, const uint8_t key[32]);

// AVX2 with the OS saving the YMM state.
extern const qm_poly1305_impl qm_poly1305_avx2;
