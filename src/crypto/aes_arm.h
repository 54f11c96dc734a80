// AES with the Armv8 AES instructions and GHASH with PMULL (aarch64 only).
// Callers check the processor first (crypto/cpu.h: QM_CPU_ARM_AES for the
// aesarm_ functions, QM_CPU_ARM_PMULL for pmull_ghash); contexts and results
// are those of the portable code. Each function is the contract of its slot
// in crypto/aes_impl.h; the records below are listed by cpu_arm.cpp.
#pragma once
#include <cstdint>

#include "crypto/aes.h"
#include "crypto/aes_impl.h"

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

// AESE/AESMC.
extern const qm_aes_impl qm_aes_arm;
// PMULL.
extern const qm_ghash_impl qm_ghash_arm;
#endif
