// Keccak-f[1600] and the SHA-3 / SHAKE sponges over it.
#include "crypto/keccak.h"

#include <cstring>

#include "crypto/secure.h"

namespace {

const uint64_t RC[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets and lane order of the combined rho and pi steps,
// walking the lanes from (1,0).
const unsigned RHO[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                          27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
// Each entry is the lane the carried value lands in. The walk closes on lane 1, where it began;
// lane 0 is absent because it neither moves nor rotates.
const unsigned PI[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                         15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

// n must be 1 to 63: with 0 the right shift would be by 64, which is undefined.
inline uint64_t s_rotl(uint64_t x, unsigned n) {
  return (x << n) | (x >> (64 - n));
}

void s_permute(uint64_t a[25]) {
  for (int round = 0; round < 24; round++) {
    uint64_t c[5], d[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; x++)
      c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; x++)
      d[x] = c[(x + 4) % 5] ^ s_rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 25
    for (int i = 0; i < 25; i++)
      a[i] ^= d[i % 5];
    uint64_t cur = a[1];
#pragma GCC unroll 24
    for (int i = 0; i < 24; i++) {
      // Saves the lane before it is overwritten, so the whole cycle runs in place: lane 1 goes to
      // 10, old 10 to 7, and so on.
      uint64_t next = a[PI[i]];
      a[PI[i]] = s_rotl(cur, RHO[i]);
      cur = next;
    }
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
      // The row is copied first because its last two results need the old r0 and r1, already
      // overwritten by then.
      uint64_t r0 = a[y], r1 = a[y + 1], r2 = a[y + 2], r3 = a[y + 3], r4 = a[y + 4];
      a[y] = r0 ^ (~r1 & r2);
      a[y + 1] = r1 ^ (~r2 & r3);
      a[y + 2] = r2 ^ (~r3 & r4);
      a[y + 3] = r3 ^ (~r4 & r0);
      a[y + 4] = r4 ^ (~r0 & r1);
    }
    a[0] ^= RC[round];
  }
}

// Lanes are little-endian: byte i of the state is byte i%8 of lane i/8.
inline void s_xor_byte(uint64_t st[25], size_t i, uint8_t b) {
  st[i / 8] ^= (uint64_t)b << (8 * (i % 8));
}
inline uint8_t s_get_byte(const uint64_t st[25], size_t i) {
  return (uint8_t)(st[i / 8] >> (8 * (i % 8)));
}

inline uint64_t s_load64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--)
    v = (v << 8) | p[i];
  return v;
}
inline void s_store64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++)
    p[i] = (uint8_t)(v >> (8 * i));
}

void s_init(qm_keccak_ctx *c, size_t rate, uint8_t dsbyte) {
  memset(c->st, 0, sizeof c->st);
  c->rate = rate;
  c->pos = 0;
  c->dsbyte = dsbyte;
  c->squeezing = 0;
}

// Pads the last block and switches the sponge to output.
void s_finish(qm_keccak_ctx *c) {
  // pos is below rate here, since absorb permutes a full block at once, so the padding fits the
  // current block. If pos is rate - 1, both XORs hit one byte: 0x1f and 0x80 give 0x9f.
  s_xor_byte(c->st, c->pos, c->dsbyte);
  s_xor_byte(c->st, c->rate - 1, 0x80);
  s_permute(c->st);
  c->pos = 0;
  c->squeezing = 1;
}

void s_hash(size_t rate, uint8_t dsbyte, const uint8_t *in, size_t n, uint8_t *out, size_t outlen) {
  qm_keccak_ctx c;
  s_init(&c, rate, dsbyte);
  qm_keccak_absorb(&c, in, n);
  qm_keccak_squeeze(&c, out, outlen);
  qm_keccak_wipe(&c);
}

}  // namespace

void qm_shake128_init(qm_keccak_ctx *c) {
  s_init(c, 168, 0x1f);
}
void qm_shake256_init(qm_keccak_ctx *c) {
  s_init(c, 136, 0x1f);
}

void qm_keccak_absorb(qm_keccak_ctx *c, const uint8_t *in, size_t n) {
  // Late input is dropped without an error, as the padding is already in the state.
  if (c->squeezing)
    return;
  while (n > 0) {
    // Whole lanes when aligned to a lane and enough input is left.
    if (c->pos % 8 == 0 && n >= 8) {
      // The rates in use are multiples of 8, so a whole lane never crosses the block end.
      c->st[c->pos / 8] ^= s_load64(in);
      c->pos += 8;
      in += 8;
      n -= 8;
    } else {
      s_xor_byte(c->st, c->pos++, *in++);
      n--;
    }
    if (c->pos == c->rate) {
      s_permute(c->st);
      c->pos = 0;
    }
  }
}

void qm_keccak_squeeze(qm_keccak_ctx *c, uint8_t *out, size_t n) {
  if (!c->squeezing)
    s_finish(c);
  while (n > 0) {
    // Permutes only when more output is wanted, so a call may return with pos equal to rate: 168
    // bytes of SHAKE128 leave pos at 168, and the next call permutes first.
    if (c->pos == c->rate) {
      s_permute(c->st);
      c->pos = 0;
    }
    if (c->pos % 8 == 0 && n >= 8) {
      s_store64(out, c->st[c->pos / 8]);
      c->pos += 8;
      out += 8;
      n -= 8;
    } else {
      *out++ = s_get_byte(c->st, c->pos++);
      n--;
    }
  }
}

void qm_keccak_wipe(qm_keccak_ctx *c) {
  qm_wipe(c, sizeof *c);
}

void qm_sha3_256(const uint8_t *in, size_t n, uint8_t out[32]) {
  // The rate is the 200 state bytes less twice the digest length: 200 - 64 = 136 here, 200 - 128 =
  // 72 for SHA3-512. SHAKE256 shares rate 136, so only the 0x06 byte keeps the two outputs apart.
  s_hash(136, 0x06, in, n, out, 32);
}
void qm_sha3_512(const uint8_t *in, size_t n, uint8_t out[64]) {
  s_hash(72, 0x06, in, n, out, 64);
}
void qm_shake128(const uint8_t *in, size_t n, uint8_t *out, size_t outlen) {
  s_hash(168, 0x1f, in, n, out, outlen);
}
void qm_shake256(const uint8_t *in, size_t n, uint8_t *out, size_t outlen) {
  s_hash(136, 0x1f, in, n, out, outlen);
}
