// AES-NI and carry-less multiply versions of the AES steps (x86-64 only).
// Callers check the processor first (crypto/cpu.h); contexts and results are
// those of the portable code.
#pragma once
#include <cstdint>

#include "crypto/aes.h"

#if defined(__x86_64__)
void aesni_setkey(qm_aes_ctx *c, const uint8_t *key, int32_t bits);
void aesni_encrypt(const qm_aes_ctx *c, const uint8_t in[16], uint8_t out[16]);
// XORs nblocks whole key-stream blocks into buf; ctr is the 128-bit big-endian
// counter, advanced by nblocks.
void aesni_ctr_blocks(const qm_aes_ctx *c, uint8_t ctr[16], uint8_t *buf, uint64_t nblocks);
// GCTR with counter blocks nonce || uint32(counter), counter + 1, ...; the last block may be partial.
void aesni_gcm_crypt(const qm_aes_ctx *c, const uint8_t nonce[12], uint32_t counter, uint8_t *buf,
                     uint64_t len);
// ghash_blocks with PCLMULQDQ.
void clmul_ghash(uint64_t h_hi, uint64_t h_lo, uint64_t *y_hi, uint64_t *y_lo, const uint8_t *data,
                 uint64_t len);
#endif
