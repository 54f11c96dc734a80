// The portable SHA-256 compression: the 64-word schedule and 64 rounds of
// FIPS 180-4 section 6.2.2, one block at a time.
#include "crypto/sha256_ct.h"

// The record at the end offers the block loop, which hands each block to the compressor. That
// updates the state in place, so blocks must come in message order, and zero blocks leave it
// unchanged. Rotation counts must lie between 1 and 31, because a shift by 32 is undefined.
static uint32_t s_ror(uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

static void s_compress(uint32_t st[8], const uint8_t blk[64], const uint32_t k[64]) {
  uint32_t w[64];
  for (int i = 0; i < 16; i++)
    w[i] = (uint32_t)blk[4 * i] << 24 | (uint32_t)blk[4 * i + 1] << 16 |
           (uint32_t)blk[4 * i + 2] << 8 | blk[4 * i + 3];
  for (int i = 16; i < 64; i++) {
    uint32_t s0 = s_ror(w[i - 15], 7) ^ s_ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = s_ror(w[i - 2], 17) ^ s_ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
  for (int i = 0; i < 64; i++) {
    uint32_t t1 =
        h + (s_ror(e, 6) ^ s_ror(e, 11) ^ s_ror(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
    uint32_t t2 = (s_ror(a, 2) ^ s_ror(a, 13) ^ s_ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // Moving from h down to a reads each variable before it is overwritten.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding the state from before the rounds chains this block to the earlier ones.
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
  st[4] += e;
  st[5] += f;
  st[6] += g;
  st[7] += h;
}

void sha256ct_blocks(uint32_t state[8], const uint8_t *data, uint64_t n, const uint32_t k[64]) {
  for (; n > 0; n--, data += 64)
    s_compress(state, data, k);
}

const qm_sha256_impl qm_sha256_ct = {"portable", 0, sha256ct_blocks};
