// SHA-256 (FIPS 180-4) streaming and padding, HMAC-SHA-256 and the hash
// switch; the block compression goes through the implementation chosen for
// this process (crypto/sha256_impl.h).
#include "crypto/sha256.h"

#include <cstring>

#include "crypto/sha256_impl.h"

// Input passes through init, zero or more updates and then final, which pads inside the context,
// so another message needs init again. Between calls fewer than 64 bytes wait in the block buffer.
// HMAC runs two such contexts, both keyed at init, and passes the inner digest to the outer one at
// the end. The hash switch forwards each call by the algorithm stored at init.
static const uint32_t H256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

static const uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n whole blocks through the implementation chosen for this process.
static void sha256_blocks(uint32_t st[8], const uint8_t *p, uint64_t n) {
  qm_sha256_impl_get()->blocks(st, p, n, K256);
}

void qm_sha256_init(qm_sha256_ctx *c) {
  memcpy(c->state, H256, sizeof H256);
  c->total = 0;
  // The buffer is not cleared, since used tells how many of its bytes count.
  c->used = 0;
}

void qm_sha256_update(qm_sha256_ctx *c, const void *p, uint64_t n) {
  const uint8_t *in = (const uint8_t *)p;
  c->total += n;
  // Fill a partial block first; then whole blocks straight from the input.
  if (c->used) {
    // The smaller of free room and input: with used = 60 and n = 10, 4 bytes complete the block
    // and 6 go on.
    uint64_t take = 64 - c->used < n ? 64 - c->used : n;
    memcpy(c->block + c->used, in, take);
    c->used += take;
    in += take;
    n -= take;
    if (c->used < 64)
      return;
    sha256_blocks(c->state, c->block, 1);
    c->used = 0;
  }
  if (n >= 64) {
    // With n = 150 two blocks are compressed in place and 22 bytes are left to buffer.
    sha256_blocks(c->state, in, n / 64);
    in += n & ~(uint64_t)63;
    n &= 63;
  }
  // The buffer is empty here, so the tail starts at offset 0. It is under 64 bytes, which leaves
  // final room for the 0x80 byte.
  if (n) {
    memcpy(c->block, in, n);
    c->used = n;
  }
}

void qm_sha256_final(qm_sha256_ctx *c, uint8_t out[32]) {
  // Padding is written straight into the block, so total still counts message bytes only.
  uint64_t bits = c->total * 8;
  c->block[c->used++] = 0x80;
  // The length needs bytes 56 to 63. After 55 buffered bytes used is 56 and one block is enough;
  // after 56 it is 57, and the length moves to a further block.
  if (c->used > 56) {
    memset(c->block + c->used, 0, 64 - c->used);
    sha256_blocks(c->state, c->block, 1);
    c->used = 0;
  }
  memset(c->block + c->used, 0, 56 - c->used);
  for (int i = 0; i < 8; i++)
    c->block[56 + i] = (uint8_t)(bits >> (56 - 8 * i));
  sha256_blocks(c->state, c->block, 1);
  c->used = 0;
  for (int i = 0; i < 8; i++) {
    out[4 * i] = (uint8_t)(c->state[i] >> 24);
    out[4 * i + 1] = (uint8_t)(c->state[i] >> 16);
    out[4 * i + 2] = (uint8_t)(c->state[i] >> 8);
    out[4 * i + 3] = (uint8_t)c->state[i];
  }
}

void qm_sha256(const void *p, uint64_t n, uint8_t out[32]) {
  qm_sha256_ctx c;
  qm_sha256_init(&c);
  qm_sha256_update(&c, p, n);
  qm_sha256_final(&c, out);
  // final leaves the state and the last block in the context.
  qm_crypto_wipe(&c, sizeof c);
}

void qm_hmac256_init(qm_hmac256_ctx *c, const void *key, uint64_t klen) {
  uint8_t kb[64], pad[64];
  memset(kb, 0, sizeof kb);
  // A 64-byte key is used as it is; a longer one becomes its 32-byte digest followed by 32 zeros.
  if (klen <= 64) {
    if (klen)
      memcpy(kb, key, klen);
  } else {
    qm_sha256(key, klen, kb);
  }
  for (int i = 0; i < 64; i++)
    pad[i] = kb[i] ^ 0x36;
  // Each pad fills one whole block, so both contexts have absorbed the key and it is not needed
  // again.
  qm_sha256_init(&c->inner);
  qm_sha256_update(&c->inner, pad, 64);
  for (int i = 0; i < 64; i++)
    pad[i] = kb[i] ^ 0x5c;
  qm_sha256_init(&c->outer);
  qm_sha256_update(&c->outer, pad, 64);
  qm_crypto_wipe(kb, sizeof kb);
  qm_crypto_wipe(pad, sizeof pad);
}

void qm_hmac256_update(qm_hmac256_ctx *c, const void *p, uint64_t n) {
  qm_sha256_update(&c->inner, p, n);
}

void qm_hmac256_final(qm_hmac256_ctx *c, uint8_t out[32]) {
  uint8_t d[32];
  qm_sha256_final(&c->inner, d);
  qm_sha256_update(&c->outer, d, 32);
  qm_sha256_final(&c->outer, out);
  qm_crypto_wipe(d, sizeof d);
}

void qm_hash_init(qm_hash_ctx *c, int32_t alg) {
  c->alg = alg;
  if (alg == 0)
    qm_sha256_init(&c->u.s256);
  else
    qm_sha512_init(&c->u.s512);
}

void qm_hash_update(qm_hash_ctx *c, const void *p, uint64_t n) {
  if (c->alg == 0)
    qm_sha256_update(&c->u.s256, p, n);
  else
    qm_sha512_update(&c->u.s512, (const uint8_t *)p, (size_t)n);
}

// out must have room for qm_hash_len(alg) bytes, 32 or 64.
void qm_hash_final(qm_hash_ctx *c, uint8_t *out) {
  if (c->alg == 0)
    qm_sha256_final(&c->u.s256, out);
  else
    qm_sha512_final(&c->u.s512, out);
}

uint64_t qm_hash_len(int32_t alg) {
  return alg == 0 ? 32 : 64;
}

void qm_sha512(const void *p, uint64_t n, uint8_t out[64]) {
  qm_sha512_oneshot(out, (const uint8_t *)p, (size_t)n);
}
