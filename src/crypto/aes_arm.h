// AES with the Armv8 AES instructions and GHASH with PMULL (aarch64 only).
// Callers check the processor first (crypto/cpu_arm.h: QM_CPU_ARM_AES for the
// aesarm_ functions, QM_CPU_ARM_PMULL for pmull_ghash); contexts and results
// are those of the portable code.
//
// Not yet called by aes.cpp. They fill the same slots of the AES path table as
// their x86-64 counterparts: aesarm_setkey for aesni_setkey, aesarm_encrypt
// for aesni_encrypt, aesarm_ctr_blocks for aesni_ctr_blocks (qm_aesctr_xor's
// whole blocks), aesarm_gcm_crypt for aesni_gcm_crypt (gcm_crypt, counter 2),
// pmull_ghash for clmul_ghash (ghash_blocks).
#pragma once
#include <cstdint>

#include "crypto/aes.h"

#if defined(__aarch64__)
// 128, 192 and 256 bits; the round keys are those of the portable schedule.
void aesarm_setkey(qm_aes_ctx *c, const uint8_t *key, int32_t bits);
void aesarm_encrypt(const qm_aes_ctx *c, const uint8_t in[16], uint8_t out[16]);
// XORs nblocks whole key-stream blocks into buf; ctr is the 128-bit big-endian
// counter, advanced by nblocks.
void aesarm_ctr_blocks(const qm_aes_ctx *c, uint8_t ctr[16], uint8_t *buf, uint64_t nblocks);
// GCTR with counter blocks nonce || uint32(counter), counter + 1, ...; the last block may be partial.
void aesarm_gcm_crypt(const qm_aes_ctx *c, const uint8_t nonce[12], uint32_t counter, uint8_t *buf,
                      uint64_t len);
// ghash_blocks with PMULL.
void pmull_ghash(uint64_t h_hi, uint64_t h_lo, uint64_t *y_hi, uint64_t *y_lo, const uint8_t *data,
                 uint64_t len);
#endif
