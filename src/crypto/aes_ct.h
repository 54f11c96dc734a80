// The portable AES and GHASH (aes_ct.cpp): constant-time C++ for every
// processor, the fallback whenever no instruction-set record applies. Each
// function is the contract of its slot in crypto/aes_impl.h.
#pragma once
#include <cstdint>

#include "crypto/aes.h"
#include "crypto/aes_impl.h"

// Any key size up to 256 bits: aes.cpp sends the sizes other than 128 and 256 here.
void aesct_setkey(qm_aes_ctx *c, const uint8_t *key, int32_t bits);
void aesct_encrypt(const qm_aes_ctx *c, const uint8_t in[16], uint8_t out[16]);
void aesct_ctr_blocks(const qm_aes_ctx *c, uint8_t ctr[16], uint8_t *buf, uint64_t nblocks);
void aesct_gcm_crypt(const qm_aes_ctx *c, const uint8_t nonce[12], uint32_t counter, uint8_t *buf,
                     uint64_t len);
void aesct_ghash(const qm_gcm_ctx *c, uint64_t *y_hi, uint64_t *y_lo, const uint8_t *data,
                 uint64_t len);
// The S-box circuit of the cipher on n bytes in place (n a multiple of 8, at most 64).
void aes_ct_sbox_bytes(uint8_t *bytes, int n);

extern const qm_aes_impl qm_aes_ct;
extern const qm_ghash_impl qm_ghash_ct;
