// ChaCha20 with AVX-512 (x86-64 only, chacha_x86.cpp): sixteen blocks per step,
// one in each 32-bit lane. The function is the contract of the slot of
// crypto/chacha_impl.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/chacha_impl.h"

uint64_t chacha_avx512_xor_ic(uint8_t *out, const uint8_t *in, size_t len, const uint8_t key[32],
                              const uint8_t nonce[8], uint64_t ctr);

// AVX-512F with the OS saving the ZMM state.
extern const qm_chacha_impl qm_chacha_avx512;
