// The slots an AES or GHASH implementation fills, and the one in use.
//
// Every implementation works on the portable contexts of crypto/aes.h and
// gives bit-for-bit the portable results, so a context set up by one can be
// used by another and the choice can change between calls (tests do this).
// The modes around these steps (the CTR key-stream position, the GCM tag and
// nonce) live once, in aes.cpp.
//
// Each implementation is one constant record in its own file: aes_ct.cpp (the
// portable code, always present) and one file per processor instruction set
// (aes_x86.cpp), compiled only for its architecture. Which records an
// architecture offers is its cpu_<arch>.cpp (crypto/cpu_arch.h); cpu.cpp
// chooses once per process and again only through qm_crypto_force_portable.
#pragma once
#include <cstdint>

#include "crypto/aes.h"

struct qm_aes_impl {
  const char *name;  // short name for logs and benchmarks: "portable", "aesni"
  uint32_t need;     // QM_CPU_ bits that must all be active; 0 for the portable row
  // Expands a 128- or 256-bit key into c->rk and c->rounds, the FIPS 197
  // schedule as host-order words. Other sizes never reach it: aes.cpp gives
  // them the portable schedule.
  void (*setkey)(qm_aes_ctx *c, const uint8_t *key, int32_t bits);
  // Encrypts one block with any schedule in c (rounds up to 14).
  void (*encrypt)(const qm_aes_ctx *c, const uint8_t in[16], uint8_t out[16]);
  // XORs nblocks whole key-stream blocks into buf; ctr is the 128-bit
  // big-endian counter block of the first, advanced by nblocks (wrapping past
  // all ones to zero).
  void (*ctr_blocks)(const qm_aes_ctx *c, uint8_t ctr[16], uint8_t *buf, uint64_t nblocks);
  // GCTR in place with counter blocks nonce || uint32(counter), counter + 1,
  // ... (the 32-bit part wraps); the last block may be partial.
  void (*gcm_crypt)(const qm_aes_ctx *c, const uint8_t nonce[12], uint32_t counter, uint8_t *buf,
                    uint64_t len);
};

// GHASH is its own choice: carry-less multiply is a separate processor
// feature from the AES rounds.
struct qm_ghash_impl {
  const char *name;
  uint32_t need;
  // Folds data, zero-padded to whole 16-byte blocks, into the running value
  // (y_hi, y_lo) with the hash subkey H = (h_hi, h_lo): Y = (Y ^ block) * H in
  // GF(2^128) per block, every value as big-endian halves. len 0 adds nothing.
  void (*ghash)(uint64_t h_hi, uint64_t h_lo, uint64_t *y_hi, uint64_t *y_lo, const uint8_t *data,
                uint64_t len);
};

// The implementations in use, chosen at first use (thread-safe) from the
// active processor features (crypto/cpu.h). Never null.
const qm_aes_impl *qm_aes_impl_get(void);
const qm_ghash_impl *qm_ghash_impl_get(void);
