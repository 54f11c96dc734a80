// AES with the Armv8 AES instructions and GHASH with PMULL. Compiled with
// -march=armv8-a+crypto on aarch64 only; callers check the processor first.
// Round keys stay in the context's portable layout (host-order words) and are
// byte-swapped into registers once per call.
#if defined(__aarch64__)
#include "crypto/aes_arm.h"

#include "crypto/bytes.h"
#include "crypto/cpu.h"

#include <arm_neon.h>

#include <cstring>

static int s_load_keys(const qm_aes_ctx *c, uint8x16_t k[15]) {
  // Any round count the portable key schedule made (12 for a 192-bit key), within the table.
  int nr = c->rounds < 1 ? 1 : c->rounds > 14 ? 14 : c->rounds;
  for (int r = 0; r <= nr; r++)
    k[r] = vrev32q_u8(vld1q_u8((const uint8_t *)(c->rk + 4 * r)));
  return nr;
}

// With the word in all four columns ShiftRows moves nothing, so AESE with a
// zero round key is SubWord in every lane. SubBytes works on each byte alone,
// so the order of the bytes inside the word does not matter.
static uint32_t s_subword(uint32_t w) {
  uint8x16_t x = vaeseq_u8(vreinterpretq_u8_u32(vdupq_n_u32(w)), vdupq_n_u8(0));
  return vgetq_lane_u32(vreinterpretq_u32_u8(x), 0);
}

// The FIPS 197 expansion word by word; the S-box comes from the instruction,
// so nothing is looked up, and the branches depend on the position only.
void aesarm_setkey(qm_aes_ctx *c, const uint8_t *key, int32_t bits) {
  int nk = bits == 256 ? 8 : bits == 192 ? 6 : 4;
  memset(c->rk, 0, sizeof c->rk);
  c->rounds = nk + 6;
  for (int i = 0; i < nk; i++)
    c->rk[i] = qm_load32be(key + 4 * i);
  uint32_t rcon = 1;
  int total = 4 * (c->rounds + 1);
  for (int i = nk; i < total; i++) {
    uint32_t t = c->rk[i - 1];
    if (i % nk == 0) {
      t = s_subword(t << 8 | t >> 24) ^ (rcon << 24);
      rcon = (rcon << 1) ^ ((rcon >> 7) * 0x11b);
    } else if (nk > 6 && i % nk == 4) {
      t = s_subword(t);
    }
    c->rk[i] = c->rk[i - nk] ^ t;
  }
}

// AESE is AddRoundKey+SubBytes+ShiftRows, so the last key is XORed on its own.
__attribute__((always_inline)) static inline uint8x16_t s_encrypt1(const uint8x16_t k[15], int nr,
                                                                   uint8x16_t x) {
  for (int r = 0; r < nr - 1; r++)
    x = vaesmcq_u8(vaeseq_u8(x, k[r]));
  return veorq_u8(vaeseq_u8(x, k[nr - 1]), k[nr]);
}

// Eight blocks in flight hide the latency of the round instructions; named
// variables (not an array) keep them in registers.
struct s_blocks8 {
  uint8x16_t b0, b1, b2, b3, b4, b5, b6, b7;
};

__attribute__((always_inline)) static inline void s_round8(s_blocks8 *x, uint8x16_t k) {
  x->b0 = vaesmcq_u8(vaeseq_u8(x->b0, k));
  x->b1 = vaesmcq_u8(vaeseq_u8(x->b1, k));
  x->b2 = vaesmcq_u8(vaeseq_u8(x->b2, k));
  x->b3 = vaesmcq_u8(vaeseq_u8(x->b3, k));
  x->b4 = vaesmcq_u8(vaeseq_u8(x->b4, k));
  x->b5 = vaesmcq_u8(vaeseq_u8(x->b5, k));
  x->b6 = vaesmcq_u8(vaeseq_u8(x->b6, k));
  x->b7 = vaesmcq_u8(vaeseq_u8(x->b7, k));
}

__attribute__((always_inline)) static inline void s_encrypt8(const uint8x16_t k[15], int nr,
                                                             s_blocks8 *x) {
  for (int r = 0; r < nr - 1; r++)
    s_round8(x, k[r]);
  const uint8x16_t a = k[nr - 1], b = k[nr];
  x->b0 = veorq_u8(vaeseq_u8(x->b0, a), b);
  x->b1 = veorq_u8(vaeseq_u8(x->b1, a), b);
  x->b2 = veorq_u8(vaeseq_u8(x->b2, a), b);
  x->b3 = veorq_u8(vaeseq_u8(x->b3, a), b);
  x->b4 = veorq_u8(vaeseq_u8(x->b4, a), b);
  x->b5 = veorq_u8(vaeseq_u8(x->b5, a), b);
  x->b6 = veorq_u8(vaeseq_u8(x->b6, a), b);
  x->b7 = veorq_u8(vaeseq_u8(x->b7, a), b);
}

static void s_xor_store(uint8_t *p, uint8x16_t ks) {
  vst1q_u8(p, veorq_u8(vld1q_u8(p), ks));
}

static void s_xor_store8(uint8_t *p, const s_blocks8 *x) {
  s_xor_store(p, x->b0);
  s_xor_store(p + 16, x->b1);
  s_xor_store(p + 32, x->b2);
  s_xor_store(p + 48, x->b3);
  s_xor_store(p + 64, x->b4);
  s_xor_store(p + 80, x->b5);
  s_xor_store(p + 96, x->b6);
  s_xor_store(p + 112, x->b7);
}

// XORs the key stream of the last, partial block into its len bytes.
static void s_xor_tail(uint8_t *p, uint8x16_t ks, uint64_t len) {
  uint8_t t[16];
  vst1q_u8(t, ks);
  for (uint64_t i = 0; i < len; i++)
    p[i] ^= t[i];
  memset(t, 0, sizeof t);
}

void aesarm_encrypt(const qm_aes_ctx *c, const uint8_t in[16], uint8_t out[16]) {
  uint8x16_t k[15];
  int nr = s_load_keys(c, k);
  vst1q_u8(out, s_encrypt1(k, nr, vld1q_u8(in)));
}

// ---- CTR ----
// The 128-bit counter lives in a register as two host-order 64-bit lanes, the
// high half in lane 0, so that one byte swap per lane gives the block. The
// counter is secret: the carry out of the low half comes from a vector
// compare (a mask), never from a branch.

static inline uint64x2_t s_ctr_add(uint64x2_t c, uint64x2_t inc) {
  uint64x2_t t = vaddq_u64(c, inc);
  uint64x2_t wrapped = vcltq_u64(t, c);  // all ones in lane 1 when the low half wrapped
  return vsubq_u64(t, vextq_u64(wrapped, vdupq_n_u64(0), 1));
}

static inline uint8x16_t s_ctr_bytes(uint64x2_t c) {
  return vrev64q_u8(vreinterpretq_u8_u64(c));
}

static inline uint64x2_t s_inc(uint64_t i) {
  return vcombine_u64(vcreate_u64(0), vcreate_u64(i));
}

void aesarm_ctr_blocks(const qm_aes_ctx *c, uint8_t ctr[16], uint8_t *buf, uint64_t nblocks) {
  uint8x16_t k[15];
  int nr = s_load_keys(c, k);
  uint64x2_t n = vreinterpretq_u64_u8(vrev64q_u8(vld1q_u8(ctr)));
  while (nblocks >= 8) {
    s_blocks8 x = {s_ctr_bytes(n),
                   s_ctr_bytes(s_ctr_add(n, s_inc(1))),
                   s_ctr_bytes(s_ctr_add(n, s_inc(2))),
                   s_ctr_bytes(s_ctr_add(n, s_inc(3))),
                   s_ctr_bytes(s_ctr_add(n, s_inc(4))),
                   s_ctr_bytes(s_ctr_add(n, s_inc(5))),
                   s_ctr_bytes(s_ctr_add(n, s_inc(6))),
                   s_ctr_bytes(s_ctr_add(n, s_inc(7)))};
    s_encrypt8(k, nr, &x);
    s_xor_store8(buf, &x);
    n = s_ctr_add(n, s_inc(8));
    buf += 128;
    nblocks -= 8;
  }
  for (; nblocks > 0; nblocks--) {
    s_xor_store(buf, s_encrypt1(k, nr, s_ctr_bytes(n)));
    n = s_ctr_add(n, s_inc(1));
    buf += 16;
  }
  vst1q_u8(ctr, s_ctr_bytes(n));
}

// ---- GCTR ----
// The counter block is kept with every word byte-swapped, so the counter word
// adds natively (wrapping at 2^32 as GCTR does) and one swap gives the block.

static inline uint8x16_t s_gcm_bytes(uint32x4_t w, uint32_t j) {
  return vrev32q_u8(vreinterpretq_u8_u32(vaddq_u32(w, vsetq_lane_u32(j, vdupq_n_u32(0), 3))));
}

void aesarm_gcm_crypt(const qm_aes_ctx *c, const uint8_t nonce[12], uint32_t counter, uint8_t *buf,
                      uint64_t len) {
  uint8x16_t k[15];
  int nr = s_load_keys(c, k);
  uint8_t nb[16] = {0};
  memcpy(nb, nonce, 12);
  uint32x4_t w = vsetq_lane_u32(counter, vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(nb))), 3);
  while (len >= 128) {
    s_blocks8 x = {s_gcm_bytes(w, 0), s_gcm_bytes(w, 1), s_gcm_bytes(w, 2), s_gcm_bytes(w, 3),
                   s_gcm_bytes(w, 4), s_gcm_bytes(w, 5), s_gcm_bytes(w, 6), s_gcm_bytes(w, 7)};
    s_encrypt8(k, nr, &x);
    s_xor_store8(buf, &x);
    w = vaddq_u32(w, vsetq_lane_u32(8, vdupq_n_u32(0), 3));
    buf += 128;
    len -= 128;
  }
  while (len > 0) {
    uint8x16_t ks = s_encrypt1(k, nr, s_gcm_bytes(w, 0));
    w = vaddq_u32(w, vsetq_lane_u32(1, vdupq_n_u32(0), 3));
    if (len >= 16) {
      s_xor_store(buf, ks);
      buf += 16;
      len -= 16;
    } else {
      s_xor_tail(buf, ks, len);
      len = 0;
    }
  }
}

// ---- GHASH ----
// A register holds a block as one big-endian 128-bit number, low half in lane
// 0: the layout of h_hi:h_lo. In that form the carry-less product of a and b
// is the bit-reflected field product times x, so each multiplier is kept as
// b*x^-1 (the number shifted left by one bit, reduced): the 256-bit product
// of a and that is a*b unreduced. The reduction modulo x^128+x^7+x^2+x+1
// (reflected: 1 + z^121 + z^126 + z^127 + z^128) clears the low 128 bits in
// two 64-bit Montgomery steps, each one multiply by 0xc2 << 56.

static const uint64_t POLY = 0xc200000000000000ULL;

static inline uint64x2_t s_pmull_lo(uint64x2_t a, uint64x2_t b) {
  return vreinterpretq_u64_p128(
      vmull_p64((poly64_t)vgetq_lane_u64(a, 0), (poly64_t)vgetq_lane_u64(b, 0)));
}

static inline uint64x2_t s_pmull_hi(uint64x2_t a, uint64x2_t b) {
  return vreinterpretq_u64_p128(vmull_high_p64(vreinterpretq_p64_u64(a), vreinterpretq_p64_u64(b)));
}

static inline uint64x2_t s_swap(uint64x2_t x) {
  return vextq_u64(x, x, 1);
}

// lo + mid*z^64 + hi*z^128 reduced; mid is the finished Karatsuba middle term.
__attribute__((always_inline)) static inline uint64x2_t s_reduce(uint64x2_t lo, uint64x2_t mid,
                                                                 uint64x2_t hi) {
  const uint64x2_t zero = vdupq_n_u64(0), poly = vdupq_n_u64(POLY);
  lo = veorq_u64(lo, vextq_u64(zero, mid, 1));
  hi = veorq_u64(hi, vextq_u64(mid, zero, 1));
  // Step one clears bits 0..63; t holds bits 64..127 (low lane) and what
  // they add to bits 128..191 (high lane).
  uint64x2_t t = veorq_u64(s_swap(lo), s_pmull_lo(lo, poly));
  // Step two clears bits 64..127.
  return veorq_u64(veorq_u64(s_swap(t), hi), s_pmull_lo(t, poly));
}

// One multiplier b*x^-1 with its Karatsuba term (low ^ high in both lanes).
struct s_hpow {
  uint64x2_t h, hk;
};

static s_hpow s_twist(uint64_t hi, uint64_t lo) {
  // x^-1 = x^127 + x^6 + x + 1, reflected 0xc2..01, added when the top bit falls out.
  uint64_t m = 0 - (hi >> 63);
  uint64_t th = (hi << 1 | lo >> 63) ^ (m & POLY);
  uint64_t tl = (lo << 1) ^ (m & 1);
  s_hpow p;
  p.h = vcombine_u64(vcreate_u64(tl), vcreate_u64(th));
  p.hk = veorq_u64(p.h, s_swap(p.h));
  return p;
}

// Karatsuba: three multiplies per block; the middle terms are finished once per chunk.
__attribute__((always_inline)) static inline void s_kara_acc(uint64x2_t x, const s_hpow *p,
                                                             uint64x2_t *lo, uint64x2_t *mm,
                                                             uint64x2_t *hi) {
  *lo = veorq_u64(*lo, s_pmull_lo(x, p->h));
  *hi = veorq_u64(*hi, s_pmull_hi(x, p->h));
  *mm = veorq_u64(*mm, s_pmull_lo(veorq_u64(x, s_swap(x)), p->hk));
}

__attribute__((always_inline)) static inline uint64x2_t s_kara_end(uint64x2_t lo, uint64x2_t mm,
                                                                   uint64x2_t hi) {
  return s_reduce(lo, veorq_u64(mm, veorq_u64(lo, hi)), hi);
}

static inline uint64x2_t s_load_block(const uint8_t *p) {
  uint8x16_t b = vrev64q_u8(vld1q_u8(p));
  return vreinterpretq_u64_u8(vextq_u8(b, b, 8));
}

// The powers a call needs: one per block, at most eight.
static int s_npow(uint64_t len) {
  uint64_t nblk = (len + 15) / 16;
  return nblk < 8 ? (int)nblk : 8;
}

// Up to eight blocks per reduction: Y' = (Y+X1)H^m + X2 H^(m-1) + ... + Xm H,
// with pw[i] the multiplier of H^(i+1).
static void s_ghash(const s_hpow pw[8], uint64_t *y_hi, uint64_t *y_lo, const uint8_t *data,
                    uint64_t len) {
  uint64x2_t y = vcombine_u64(vcreate_u64(*y_lo), vcreate_u64(*y_hi));
  while (len >= 128) {
    uint64x2_t lo = vdupq_n_u64(0), mm = lo, hi = lo;
    s_kara_acc(veorq_u64(y, s_load_block(data)), &pw[7], &lo, &mm, &hi);
    s_kara_acc(s_load_block(data + 16), &pw[6], &lo, &mm, &hi);
    s_kara_acc(s_load_block(data + 32), &pw[5], &lo, &mm, &hi);
    s_kara_acc(s_load_block(data + 48), &pw[4], &lo, &mm, &hi);
    s_kara_acc(s_load_block(data + 64), &pw[3], &lo, &mm, &hi);
    s_kara_acc(s_load_block(data + 80), &pw[2], &lo, &mm, &hi);
    s_kara_acc(s_load_block(data + 96), &pw[1], &lo, &mm, &hi);
    s_kara_acc(s_load_block(data + 112), &pw[0], &lo, &mm, &hi);
    y = s_kara_end(lo, mm, hi);
    data += 128;
    len -= 128;
  }
  if (len > 0) {
    int m = (int)((len + 15) / 16);
    uint64x2_t lo = vdupq_n_u64(0), mm = lo, hi = lo;
    for (int j = 0; j < m; j++) {
      uint64x2_t x;
      if (len >= 16) {
        x = s_load_block(data);
        data += 16;
        len -= 16;
      } else {
        uint8_t block[16] = {0};
        memcpy(block, data, len);
        x = s_load_block(block);
        len = 0;
      }
      if (j == 0)
        x = veorq_u64(x, y);
      s_kara_acc(x, &pw[m - 1 - j], &lo, &mm, &hi);
    }
    y = s_kara_end(lo, mm, hi);
  }
  *y_hi = vgetq_lane_u64(y, 1);
  *y_lo = vgetq_lane_u64(y, 0);
}

void pmull_ghash(uint64_t h_hi, uint64_t h_lo, uint64_t *y_hi, uint64_t *y_lo, const uint8_t *data,
                 uint64_t len) {
  if (len == 0)
    return;
  int npow = s_npow(len);
  s_hpow pw[8];
  pw[0] = s_twist(h_hi, h_lo);
  uint64x2_t p = vcombine_u64(vcreate_u64(h_lo), vcreate_u64(h_hi));
  for (int i = 1; i < npow; i++) {
    uint64x2_t lo = vdupq_n_u64(0), mm = lo, hi = lo;
    s_kara_acc(p, &pw[0], &lo, &mm, &hi);
    p = s_kara_end(lo, mm, hi);
    pw[i] = s_twist(vgetq_lane_u64(p, 1), vgetq_lane_u64(p, 0));
  }
  s_ghash(pw, y_hi, y_lo, data, len);
}

// The row: the powers come from the context, and only need their twist.
static void s_ghash_ctx(const qm_gcm_ctx *c, uint64_t *y_hi, uint64_t *y_lo, const uint8_t *data,
                        uint64_t len) {
  if (len == 0)
    return;
  int npow = s_npow(len);
  s_hpow pw[8];
  for (int i = 0; i < npow; i++)
    pw[i] = s_twist(c->hpow[i][0], c->hpow[i][1]);
  s_ghash(pw, y_hi, y_lo, data, len);
}

const qm_aes_impl qm_aes_arm = {
    "armv8",           QM_CPU_ARM_AES,   aesarm_setkey,
    aesarm_encrypt,    aesarm_ctr_blocks, aesarm_gcm_crypt,
};
const qm_ghash_impl qm_ghash_arm = {"pmull", QM_CPU_ARM_PMULL, s_ghash_ctx};
#endif
