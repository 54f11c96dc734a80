// SHA-256, HMAC-SHA-256 and the SHA-256/SHA-512 switch used by the key exchange.
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/adapter.h"

// Contexts are caller-owned storage that an init call must set up before update or final. The HMAC
// context pairs two SHA-256 ones, and the hash context overlays the two algorithms' states.
struct qm_sha256_ctx {
  uint32_t state[8];
  // Message bytes taken so far, buffered ones included.
  uint64_t total;
  uint8_t block[64];
  // Valid bytes in block, 0 to 63 between calls.
  uint64_t used;
};

struct qm_hmac256_ctx {
  qm_sha256_ctx inner;
  qm_sha256_ctx outer;
};

struct qm_hash_ctx {
  int32_t alg;  // 0 = SHA-256, anything else = SHA-512
  // Only the member that alg selects is live.
  union {
    qm_sha256_ctx s256;
    qm_sha512_ctx s512;
  } u;
};

void qm_sha256_init(qm_sha256_ctx *c);
void qm_sha256_update(qm_sha256_ctx *c, const void *p, uint64_t n);
void qm_sha256_final(qm_sha256_ctx *c, uint8_t out[32]);
void qm_sha256(const void *p, uint64_t n, uint8_t out[32]);

void qm_hmac256_init(qm_hmac256_ctx *c, const void *key, uint64_t klen);
void qm_hmac256_update(qm_hmac256_ctx *c, const void *p, uint64_t n);
void qm_hmac256_final(qm_hmac256_ctx *c, uint8_t out[32]);

void qm_hash_init(qm_hash_ctx *c, int32_t alg);
void qm_hash_update(qm_hash_ctx *c, const void *p, uint64_t n);
void qm_hash_final(qm_hash_ctx *c, uint8_t *out);
uint64_t qm_hash_len(int32_t alg);

void qm_sha512(const void *p, uint64_t n, uint8_t out[64]);
