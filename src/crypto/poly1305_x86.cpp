// Poly1305 on AVX2 registers. CMake compiles this file only for x86-64, with
// -mavx2; its record is used only when the processor and the OS offer it.
//
// The accumulator and the powers of r are five 26-bit limbs, so every limb
// product fits the 32x32->64 multiply (vpmuludq) and five of them summed fit
// 64 bits. Whole 128-byte steps run on two sets of four lanes: lane j of a set
// holds every eighth block, and each step multiplies both sets by r^8 and adds
// the next eight blocks; two independent sets keep the multipliers busy while
// the other set's carries run. At the end the lanes are multiplied by
// r^8..r^1 by their block's place and summed. What is left (under 128 bytes,
// and whole short messages) runs one block at a time with the same limbs.
// Nothing branches on or indexes by the key or the message; only lengths
// steer the code.
#include "crypto/poly1305_x86.h"

#include <immintrin.h>

#include <cstring>

#include "crypto/cpu.h"
#include "crypto/secure.h"

static const uint64_t M26 = 0x3ffffff;

static uint32_t s_le32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;  // x86-64 is little-endian
}

// ------------------------------------------------------------ one block at a time

// d = a * r mod 2^130 - 5, partly reduced: every limb below 2^26 but the
// second, which may exceed it by a few. Each limb of a must stay below 2^32.
static void s_mul(uint64_t d[5], const uint64_t a[5], const uint64_t r[5]) {
  uint64_t s1 = r[1] * 5, s2 = r[2] * 5, s3 = r[3] * 5, s4 = r[4] * 5;
  uint64_t d0 = a[0] * r[0] + a[1] * s4 + a[2] * s3 + a[3] * s2 + a[4] * s1;
  uint64_t d1 = a[0] * r[1] + a[1] * r[0] + a[2] * s4 + a[3] * s3 + a[4] * s2;
  uint64_t d2 = a[0] * r[2] + a[1] * r[1] + a[2] * r[0] + a[3] * s4 + a[4] * s3;
  uint64_t d3 = a[0] * r[3] + a[1] * r[2] + a[2] * r[1] + a[3] * r[0] + a[4] * s4;
  uint64_t d4 = a[0] * r[4] + a[1] * r[3] + a[2] * r[2] + a[3] * r[1] + a[4] * r[0];
  uint64_t c;
  c = d0 >> 26, d0 &= M26, d1 += c;
  c = d1 >> 26, d1 &= M26, d2 += c;
  c = d2 >> 26, d2 &= M26, d3 += c;
  c = d3 >> 26, d3 &= M26, d4 += c;
  c = d4 >> 26, d4 &= M26, d0 += c * 5;
  c = d0 >> 26, d0 &= M26, d1 += c;
  d[0] = d0, d[1] = d1, d[2] = d2, d[3] = d3, d[4] = d4;
}

// h = (h + block) * r for n whole 16-byte blocks, hibit = 1 << 24 (2^128 in
// the top limb) for message blocks, 0 for the padded last one.
static void s_blocks(uint64_t h[5], const uint64_t r[5], const uint8_t *m, size_t n,
                     uint64_t hibit) {
  for (; n > 0; n--, m += 16) {
    h[0] += s_le32(m) & M26;
    h[1] += (s_le32(m + 3) >> 2) & M26;
    h[2] += (s_le32(m + 6) >> 4) & M26;
    h[3] += (s_le32(m + 9) >> 6) & M26;
    h[4] += (s_le32(m + 12) >> 8) | hibit;
    s_mul(h, h, r);
  }
}

// The tag: h fully reduced mod 2^130 - 5, plus s, mod 2^128.
static void s_finish(uint8_t tag[16], uint64_t h[5], const uint8_t key[32]) {
  uint64_t c;
  for (int pass = 0; pass < 2; pass++) {
    c = h[0] >> 26, h[0] &= M26, h[1] += c;
    c = h[1] >> 26, h[1] &= M26, h[2] += c;
    c = h[2] >> 26, h[2] &= M26, h[3] += c;
    c = h[3] >> 26, h[3] &= M26, h[4] += c;
    c = h[4] >> 26, h[4] &= M26, h[0] += c * 5;
  }
  // g = h - p; its top limb goes negative exactly when h < p.
  uint64_t g[5];
  g[0] = h[0] + 5, c = g[0] >> 26, g[0] &= M26;
  g[1] = h[1] + c, c = g[1] >> 26, g[1] &= M26;
  g[2] = h[2] + c, c = g[2] >> 26, g[2] &= M26;
  g[3] = h[3] + c, c = g[3] >> 26, g[3] &= M26;
  g[4] = h[4] + c - (1ull << 26);
  uint64_t keep_g = (g[4] >> 63) - 1;  // all ones when h >= p
  for (int i = 0; i < 5; i++)
    h[i] = (h[i] & ~keep_g) | (g[i] & keep_g);
  // Sums, not ORs, so a limb that still carries a bit over 26 counts right.
  unsigned __int128 v = (unsigned __int128)h[0] + ((unsigned __int128)h[1] << 26) +
                        ((unsigned __int128)h[2] << 52) + ((unsigned __int128)h[3] << 78) +
                        ((unsigned __int128)h[4] << 104);
  uint64_t s0, s1;
  memcpy(&s0, key + 16, 8);
  memcpy(&s1, key + 24, 8);
  v += ((unsigned __int128)s1 << 64) | s0;
  uint64_t t0 = (uint64_t)v, t1 = (uint64_t)(v >> 64);
  memcpy(tag, &t0, 8);
  memcpy(tag + 8, &t1, 8);
  qm_wipe(g, sizeof g);
}

// ------------------------------------------------------------ four lanes at a time

struct s_vec5 {
  __m256i l[5];
};

// d = a * r lane by lane, without carries; s holds 5 * r (s.l[0] unused).
static inline s_vec5 s_vmul(const s_vec5 &a, const s_vec5 &r, const s_vec5 &s) {
  s_vec5 d;
#define QM_MUL(x, y) _mm256_mul_epu32(x, y)
#define QM_ADD(x, y) _mm256_add_epi64(x, y)
  d.l[0] = QM_ADD(QM_ADD(QM_ADD(QM_MUL(a.l[0], r.l[0]), QM_MUL(a.l[1], s.l[4])),
                         QM_ADD(QM_MUL(a.l[2], s.l[3]), QM_MUL(a.l[3], s.l[2]))),
                  QM_MUL(a.l[4], s.l[1]));
  d.l[1] = QM_ADD(QM_ADD(QM_ADD(QM_MUL(a.l[0], r.l[1]), QM_MUL(a.l[1], r.l[0])),
                         QM_ADD(QM_MUL(a.l[2], s.l[4]), QM_MUL(a.l[3], s.l[3]))),
                  QM_MUL(a.l[4], s.l[2]));
  d.l[2] = QM_ADD(QM_ADD(QM_ADD(QM_MUL(a.l[0], r.l[2]), QM_MUL(a.l[1], r.l[1])),
                         QM_ADD(QM_MUL(a.l[2], r.l[0]), QM_MUL(a.l[3], s.l[4]))),
                  QM_MUL(a.l[4], s.l[3]));
  d.l[3] = QM_ADD(QM_ADD(QM_ADD(QM_MUL(a.l[0], r.l[3]), QM_MUL(a.l[1], r.l[2])),
                         QM_ADD(QM_MUL(a.l[2], r.l[1]), QM_MUL(a.l[3], r.l[0]))),
                  QM_MUL(a.l[4], s.l[4]));
  d.l[4] = QM_ADD(QM_ADD(QM_ADD(QM_MUL(a.l[0], r.l[4]), QM_MUL(a.l[1], r.l[3])),
                         QM_ADD(QM_MUL(a.l[2], r.l[2]), QM_MUL(a.l[3], r.l[1]))),
                  QM_MUL(a.l[4], r.l[0]));
#undef QM_MUL
#undef QM_ADD
  return d;
}

// One round of carries in an order that leaves every limb below 2^26 plus a
// little, enough for the next multiply after a block is added.
static inline void s_vcarry(s_vec5 &d) {
  const __m256i m = _mm256_set1_epi64x((long long)M26);
  __m256i c;
  c = _mm256_srli_epi64(d.l[0], 26), d.l[0] = _mm256_and_si256(d.l[0], m);
  d.l[1] = _mm256_add_epi64(d.l[1], c);
  c = _mm256_srli_epi64(d.l[3], 26), d.l[3] = _mm256_and_si256(d.l[3], m);
  d.l[4] = _mm256_add_epi64(d.l[4], c);
  c = _mm256_srli_epi64(d.l[1], 26), d.l[1] = _mm256_and_si256(d.l[1], m);
  d.l[2] = _mm256_add_epi64(d.l[2], c);
  c = _mm256_srli_epi64(d.l[4], 26), d.l[4] = _mm256_and_si256(d.l[4], m);
  d.l[0] = _mm256_add_epi64(d.l[0], _mm256_add_epi64(c, _mm256_slli_epi64(c, 2)));
  c = _mm256_srli_epi64(d.l[2], 26), d.l[2] = _mm256_and_si256(d.l[2], m);
  d.l[3] = _mm256_add_epi64(d.l[3], c);
  c = _mm256_srli_epi64(d.l[0], 26), d.l[0] = _mm256_and_si256(d.l[0], m);
  d.l[1] = _mm256_add_epi64(d.l[1], c);
  c = _mm256_srli_epi64(d.l[3], 26), d.l[3] = _mm256_and_si256(d.l[3], m);
  d.l[4] = _mm256_add_epi64(d.l[4], c);
}

// Four blocks at m as limbs; the lanes hold blocks 0, 2, 1, 3 (the order the
// 64-bit unpacks give), which the final powers follow.
static inline s_vec5 s_vload(const uint8_t *m) {
  const __m256i mask = _mm256_set1_epi64x((long long)M26);
  __m256i v0 = _mm256_loadu_si256((const __m256i *)m);
  __m256i v1 = _mm256_loadu_si256((const __m256i *)(m + 32));
  __m256i lo = _mm256_unpacklo_epi64(v0, v1), hi = _mm256_unpackhi_epi64(v0, v1);
  s_vec5 b;
  b.l[0] = _mm256_and_si256(lo, mask);
  b.l[1] = _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask);
  b.l[2] = _mm256_and_si256(
      _mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), mask);
  b.l[3] = _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask);
  b.l[4] = _mm256_or_si256(_mm256_srli_epi64(hi, 40), _mm256_set1_epi64x(1 << 24));
  return b;
}

static inline s_vec5 s_vadd(const s_vec5 &a, const s_vec5 &b) {
  s_vec5 d;
  for (int i = 0; i < 5; i++)
    d.l[i] = _mm256_add_epi64(a.l[i], b.l[i]);
  return d;
}

// The same power in every lane, and five times it.
static void s_vbroadcast(s_vec5 &r, s_vec5 &s, const uint64_t p[5]) {
  for (int i = 0; i < 5; i++) {
    r.l[i] = _mm256_set1_epi64x((long long)p[i]);
    s.l[i] = _mm256_set1_epi64x((long long)(p[i] * 5));
  }
}

// Lanes holding blocks 0, 2, 1, 3 of a set take the powers a, b, c, d.
static void s_vlanes(s_vec5 &r, s_vec5 &s, const uint64_t *a, const uint64_t *b,
                     const uint64_t *c, const uint64_t *d) {
  for (int i = 0; i < 5; i++) {
    r.l[i] = _mm256_set_epi64x((long long)d[i], (long long)c[i], (long long)b[i], (long long)a[i]);
    s.l[i] = _mm256_set_epi64x((long long)(d[i] * 5), (long long)(c[i] * 5),
                               (long long)(b[i] * 5), (long long)(a[i] * 5));
  }
}

enum { STEP = 128, VEC_MIN = 256 };

// h = the polynomial of the whole 128-byte steps at m (n of them, at least
// one), starting from zero; r = r^1..r^8 by index 0..7.
static void s_vsteps(uint64_t h[5], const uint64_t r[8][5], const uint8_t *m, size_t n) {
  s_vec5 r8, s8;
  s_vbroadcast(r8, s8, r[7]);
  s_vec5 a = s_vload(m), b = s_vload(m + 64);
  for (m += STEP, n--; n > 0; n--, m += STEP) {
    s_vec5 da = s_vmul(a, r8, s8), db = s_vmul(b, r8, s8);
    s_vcarry(da);
    s_vcarry(db);
    a = s_vadd(da, s_vload(m));
    b = s_vadd(db, s_vload(m + 64));
  }
  // Block j of the last step takes r^(8-j): blocks 0, 2, 1, 3 in a, 4, 6, 5, 7 in b.
  s_vec5 pa, sa, pb, sb;
  s_vlanes(pa, sa, r[7], r[5], r[6], r[4]);
  s_vlanes(pb, sb, r[3], r[1], r[2], r[0]);
  s_vec5 d = s_vadd(s_vmul(a, pa, sa), s_vmul(b, pb, sb));
  s_vcarry(d);
  for (int i = 0; i < 5; i++) {
    alignas(32) uint64_t lane[4];
    _mm256_store_si256((__m256i *)lane, d.l[i]);
    h[i] = lane[0] + lane[1] + lane[2] + lane[3];
  }
  // Back under 2^26 a limb (bar a few in the second) before more blocks.
  uint64_t c;
  c = h[0] >> 26, h[0] &= M26, h[1] += c;
  c = h[1] >> 26, h[1] &= M26, h[2] += c;
  c = h[2] >> 26, h[2] &= M26, h[3] += c;
  c = h[3] >> 26, h[3] &= M26, h[4] += c;
  c = h[4] >> 26, h[4] &= M26, h[0] += c * 5;
  c = h[0] >> 26, h[0] &= M26, h[1] += c;
}

void poly1305_avx2_mac(uint8_t tag[16], const uint8_t *msg, size_t len, const uint8_t key[32]) {
  uint64_t r[8][5];
  r[0][0] = s_le32(key) & 0x3ffffff;
  r[0][1] = (s_le32(key + 3) >> 2) & 0x3ffff03;
  r[0][2] = (s_le32(key + 6) >> 4) & 0x3ffc0ff;
  r[0][3] = (s_le32(key + 9) >> 6) & 0x3f03fff;
  r[0][4] = (s_le32(key + 12) >> 8) & 0x00fffff;
  uint64_t h[5] = {0, 0, 0, 0, 0};
  size_t steps = len >= VEC_MIN ? len / STEP : 0;
  if (steps > 0) {
    s_mul(r[1], r[0], r[0]);
    s_mul(r[2], r[1], r[0]);
    s_mul(r[3], r[1], r[1]);
    s_mul(r[4], r[3], r[0]);
    s_mul(r[5], r[3], r[1]);
    s_mul(r[6], r[3], r[2]);
    s_mul(r[7], r[3], r[3]);
    s_vsteps(h, r, msg, steps);
    msg += steps * STEP;
    len -= steps * STEP;
  }
  s_blocks(h, r[0], msg, len / 16, 1u << 24);
  if (len % 16 != 0) {
    uint8_t last[16] = {0};
    memcpy(last, msg + (len - len % 16), len % 16);
    last[len % 16] = 1;
    s_blocks(h, r[0], last, 1, 0);
    qm_wipe(last, sizeof last);
  }
  s_finish(tag, h, key);
  qm_wipe(r, sizeof r);
  qm_wipe(h, sizeof h);
}

const qm_poly1305_impl qm_poly1305_avx2 = {"avx2", QM_CPU_AVX2, poly1305_avx2_mac};
