// GCM in one pass with the 256-bit AES and carry-less multiply instructions
// (VAES, VPCLMULQDQ on AVX2 registers; x86-64 only, vaes_x86.cpp). The
// function is the contract of the crypt_hash slot of crypto/aes_impl.h.
#pragma once
#include <cstdint>

#include "crypto/aes.h"
#include "crypto/aes_impl.h"

// Eight blocks per step: the AES rounds of one step run beside the GHASH of
// the step before (sealing) or of the same step (opening), with one reduction
// per eight blocks over the powers the context keeps.
void vaes_gcm_crypt_hash(const qm_gcm_ctx *c, uint8_t *buf, uint64_t len, int32_t encrypt,
                         uint64_t *y_hi, uint64_t *y_lo);

// VAES and VPCLMULQDQ with AVX2 (and the OS saving YMM state), over the AES-NI
// rows for what is left after the last whole eight blocks.
extern const qm_gcm_impl qm_gcm_vaes;
