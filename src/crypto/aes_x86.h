// AES-NI and carry-less multiply versions of the AES steps (x86-64 only,
// aes_x86.cpp). Each function is the contract of its slot in
// crypto/aes_impl.h: portable contexts, portable results.
#pragma once
#include <cstdint>

#include "crypto/aes.h"
#include "crypto/aes_impl.h"

void aesni_setkey(qm_aes_ctx *c, const uint8_t *key, int32_t bits);
void aesni_encrypt(const qm_aes_ctx *c, const uint8_t in[16], uint8_t out[16]);
// Eight blocks per step.
void aesni_ctr_blocks(const qm_aes_ctx *c, uint8_t ctr[16], uint8_t *buf, uint64_t nblocks);
void aesni_gcm_crypt(const qm_aes_ctx *c, const uint8_t nonce[12], uint32_t counter, uint8_t *buf,
                     uint64_t len);
// Up to eight blocks per reduction, with the powers H^1..H^8.
void clmul_ghash(const qm_gcm_ctx *c, uint64_t *y_hi, uint64_t *y_lo, const uint8_t *data,
                 uint64_t len);

// AES-NI with SSSE3 and SSE4.1.
extern const qm_aes_impl qm_aes_x86;
// PCLMULQDQ with SSSE3 and SSE4.1.
extern const qm_ghash_impl qm_ghash_x86;
