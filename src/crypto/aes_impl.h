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
  // (y_hi, y_lo) with the hash subkey H of c: Y = (Y ^ block) * H in
  // GF(2^128) per block, every value as big-endian halves. len 0 adds nothing.
  // A row may read c->hpow; for a single block it reads only H (c->hpow[0] or
  // c->h_hi, c->h_lo), which is how qm_gcm_init makes the other powers.
  void (*ghash)(const qm_gcm_ctx *c, uint64_t *y_hi, uint64_t *y_lo, const uint8_t *data,
                uint64_t len);
};

// GCTR and GHASH in one pass over the message, for processors that can run
// the AES rounds and the carry-less multiplies side by side. Optional: with no
// row for the processor the modes run gcm_crypt and then GHASH.
struct qm_gcm_impl {
  const char *name;
  uint32_t need;
  // GCTR of buf in place from counter 2 (as gcm_crypt), folding the
  // ciphertext into (y_hi, y_lo) as GHASH does: the output when encrypt is
  // non-zero, the input otherwise.
  void (*crypt_hash)(const qm_gcm_ctx *c, uint8_t *buf, uint64_t len, int32_t encrypt,
                     uint64_t *y_hi, uint64_t *y_lo);
};

// The implementations in use, chosen at first use (thread-safe) from the
// active processor features (crypto/cpu.h). Never null.
const qm_aes_impl *qm_aes_impl_get(void);
const qm_ghash_impl *qm_ghash_impl_get(void);
// Null when no one-pass row fits the active features.
const qm_gcm_impl *qm_gcm_impl_get(void);
