// AES with the AES-NI instructions and GHASH with PCLMULQDQ. CMake compiles
// this file only for x86-64, with -maes -mpclmul -mssse3 -msse4.1; its records
// are used only when the processor has those features. Round keys stay in the
// context's portable layout (host-order words) and are byte-swapped into
// registers once per call.
#include "crypto/aes_x86.h"

#include <immintrin.h>

#include <cstring>

#include "crypto/bytes.h"
#include "crypto/cpu.h"
#include "crypto/ghash_x86.h"

static __m128i s_bswap_words(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
}

static __m128i s_bswap128(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

static int s_load_keys(const qm_aes_ctx *c, __m128i k[15]) {
  // Any round count the portable key schedule made (12 for a 192-bit key), within the table.
  int nr = c->rounds < 1 ? 1 : c->rounds > 14 ? 14 : c->rounds;
  for (int r = 0; r <= nr; r++)
    k[r] = s_bswap_words(_mm_loadu_si128((const __m128i *)(c->rk + 4 * r)));
  return nr;
}

static void s_store_key(qm_aes_ctx *c, int r, __m128i k) {
  _mm_storeu_si128((__m128i *)(c->rk + 4 * r), s_bswap_words(k));
}

// w[i] = w[i-4] ^ t for the four words of a round key: prefix XOR, then t in every word.
static __m128i s_expand(__m128i k, __m128i t) {
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  return _mm_xor_si128(k, t);
}

#define QM_K128(i, rcon)                                                        \
  k = s_expand(k, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k, rcon), 0xff)); \
  s_store_key(c, i, k)

// AES-256: even round keys take RotWord+SubWord+rcon of the previous odd one,
// odd ones SubWord of the previous even one.
#define QM_K256(i, rcon)                                                        \
  a = s_expand(a, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(b, rcon), 0xff)); \
  s_store_key(c, i, a);                                                         \
  if (i < 14) {                                                                 \
    b = s_expand(b, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(a, 0), 0xaa));  \
    s_store_key(c, i + 1, b);                                                   \
  }

void aesni_setkey(qm_aes_ctx *c, const uint8_t *key, int32_t bits) {
  memset(c->rk, 0, sizeof c->rk);
  if (bits == 256) {
    c->rounds = 14;
    __m128i a = _mm_loadu_si128((const __m128i *)key);
    __m128i b = _mm_loadu_si128((const __m128i *)(key + 16));
    s_store_key(c, 0, a);
    s_store_key(c, 1, b);
    QM_K256(2, 0x01);
    QM_K256(4, 0x02);
    QM_K256(6, 0x04);
    QM_K256(8, 0x08);
    QM_K256(10, 0x10);
    QM_K256(12, 0x20);
    QM_K256(14, 0x40);
    a = b = _mm_setzero_si128();
  } else {
    c->rounds = 10;
    __m128i k = _mm_loadu_si128((const __m128i *)key);
    s_store_key(c, 0, k);
    QM_K128(1, 0x01);
    QM_K128(2, 0x02);
    QM_K128(3, 0x04);
    QM_K128(4, 0x08);
    QM_K128(5, 0x10);
    QM_K128(6, 0x20);
    QM_K128(7, 0x40);
    QM_K128(8, 0x80);
    QM_K128(9, 0x1b);
    QM_K128(10, 0x36);
    k = _mm_setzero_si128();
  }
}

static __m128i s_encrypt1(const __m128i k[15], int nr, __m128i x) {
  x = _mm_xor_si128(x, k[0]);
  for (int r = 1; r < nr; r++)
    x = _mm_aesenc_si128(x, k[r]);
  return _mm_aesenclast_si128(x, k[nr]);
}

// Eight blocks in flight hide the latency of the round instruction; named
// variables (not an array) keep them in registers.
struct s_blocks8 {
  __m128i b0, b1, b2, b3, b4, b5, b6, b7;
};

__attribute__((always_inline)) static inline void s_round8(s_blocks8 *x, __m128i k) {
  x->b0 = _mm_aesenc_si128(x->b0, k);
  x->b1 = _mm_aesenc_si128(x->b1, k);
  x->b2 = _mm_aesenc_si128(x->b2, k);
  x->b3 = _mm_aesenc_si128(x->b3, k);
  x->b4 = _mm_aesenc_si128(x->b4, k);
  x->b5 = _mm_aesenc_si128(x->b5, k);
  x->b6 = _mm_aesenc_si128(x->b6, k);
  x->b7 = _mm_aesenc_si128(x->b7, k);
}

__attribute__((always_inline)) static inline void s_encrypt8(const __m128i k[15], int nr,
                                                             s_blocks8 *x) {
  x->b0 = _mm_xor_si128(x->b0, k[0]);
  x->b1 = _mm_xor_si128(x->b1, k[0]);
  x->b2 = _mm_xor_si128(x->b2, k[0]);
  x->b3 = _mm_xor_si128(x->b3, k[0]);
  x->b4 = _mm_xor_si128(x->b4, k[0]);
  x->b5 = _mm_xor_si128(x->b5, k[0]);
  x->b6 = _mm_xor_si128(x->b6, k[0]);
  x->b7 = _mm_xor_si128(x->b7, k[0]);
  for (int r = 1; r < nr; r++)
    s_round8(x, k[r]);
  x->b0 = _mm_aesenclast_si128(x->b0, k[nr]);
  x->b1 = _mm_aesenclast_si128(x->b1, k[nr]);
  x->b2 = _mm_aesenclast_si128(x->b2, k[nr]);
  x->b3 = _mm_aesenclast_si128(x->b3, k[nr]);
  x->b4 = _mm_aesenclast_si128(x->b4, k[nr]);
  x->b5 = _mm_aesenclast_si128(x->b5, k[nr]);
  x->b6 = _mm_aesenclast_si128(x->b6, k[nr]);
  x->b7 = _mm_aesenclast_si128(x->b7, k[nr]);
}

static void s_xor_store(uint8_t *p, __m128i ks) {
  _mm_storeu_si128((__m128i *)p, _mm_xor_si128(_mm_loadu_si128((const __m128i *)p), ks));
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

void aesni_encrypt(const qm_aes_ctx *c, const uint8_t in[16], uint8_t out[16]) {
  __m128i k[15];
  int nr = s_load_keys(c, k);
  _mm_storeu_si128((__m128i *)out, s_encrypt1(k, nr, _mm_loadu_si128((const __m128i *)in)));
}

// Carry out of lo + i, from the bits alone: the counter is secret, and a
// comparison may become a branch.
static uint64_t s_carry(uint64_t lo, uint64_t i) {
  uint64_t l = lo + i;
  return ((lo & i) | ((lo | i) & ~l)) >> 63;
}

// The 128-bit counter hi:lo plus i, as a big-endian block.
static __m128i s_ctr_block(uint64_t hi, uint64_t lo, uint64_t i) {
  uint64_t l = lo + i;
  uint64_t h = hi + s_carry(lo, i);
  return _mm_set_epi64x((long long)__builtin_bswap64(l), (long long)__builtin_bswap64(h));
}

// Adds n to the counter hi:lo. The empty asm hides the counter from the
// optimiser, which would otherwise end the loop by comparing the (secret)
// counter with its final value instead of counting blocks.
static void s_ctr_add(uint64_t *hi, uint64_t *lo, uint64_t n) {
  *hi += s_carry(*lo, n);
  *lo += n;
  __asm__("" : "+r"(*hi), "+r"(*lo));
}

void aesni_ctr_blocks(const qm_aes_ctx *c, uint8_t ctr[16], uint8_t *buf, uint64_t nblocks) {
  __m128i k[15];
  int nr = s_load_keys(c, k);
  uint64_t hi = qm_load64be(ctr), lo = qm_load64be(ctr + 8);
  while (nblocks >= 8) {
    s_blocks8 x = {s_ctr_block(hi, lo, 0), s_ctr_block(hi, lo, 1), s_ctr_block(hi, lo, 2),
                   s_ctr_block(hi, lo, 3), s_ctr_block(hi, lo, 4), s_ctr_block(hi, lo, 5),
                   s_ctr_block(hi, lo, 6), s_ctr_block(hi, lo, 7)};
    s_encrypt8(k, nr, &x);
    s_xor_store8(buf, &x);
    s_ctr_add(&hi, &lo, 8);
    buf += 128;
    nblocks -= 8;
  }
  for (; nblocks > 0; nblocks--) {
    s_xor_store(buf, s_encrypt1(k, nr, s_ctr_block(hi, lo, 0)));
    s_ctr_add(&hi, &lo, 1);
    buf += 16;
  }
  qm_store64be(ctr, hi);
  qm_store64be(ctr + 8, lo);
}

// nonce || uint32(counter), big-endian, from the nonce in the first 12 bytes of base.
static __m128i s_gcm_block(__m128i base, uint32_t counter) {
  return _mm_insert_epi32(base, (int)__builtin_bswap32(counter), 3);
}

void aesni_gcm_crypt(const qm_aes_ctx *c, const uint8_t nonce[12], uint32_t counter, uint8_t *buf,
                     uint64_t len) {
  __m128i k[15];
  int nr = s_load_keys(c, k);
  uint8_t nb[16] = {0};
  memcpy(nb, nonce, 12);
  const __m128i base = _mm_loadu_si128((const __m128i *)nb);
  while (len >= 128) {
    s_blocks8 x = {s_gcm_block(base, counter),     s_gcm_block(base, counter + 1),
                   s_gcm_block(base, counter + 2), s_gcm_block(base, counter + 3),
                   s_gcm_block(base, counter + 4), s_gcm_block(base, counter + 5),
                   s_gcm_block(base, counter + 6), s_gcm_block(base, counter + 7)};
    s_encrypt8(k, nr, &x);
    s_xor_store8(buf, &x);
    counter += 8;
    buf += 128;
    len -= 128;
  }
  while (len > 0) {
    __m128i ks = s_encrypt1(k, nr, s_gcm_block(base, counter));
    counter++;
    if (len >= 16) {
      s_xor_store(buf, ks);
      buf += 16;
      len -= 16;
    } else {
      uint8_t t[16];
      _mm_storeu_si128((__m128i *)t, ks);
      for (uint64_t i = 0; i < len; i++)
        buf[i] ^= t[i];
      len = 0;
    }
  }
}

// ---- GHASH ----
// Blocks are byte-reversed into registers so that a register holds the block
// as one big-endian 128-bit number, the layout of h_hi:h_lo. The product of
// two such values is the bit-reflected field product shifted right by one bit,
// so it is shifted left by one before the reduction.

static __m128i s_load_block(const uint8_t *p) {
  return s_bswap128(_mm_loadu_si128((const __m128i *)p));
}

// One GHASH power with its Karatsuba middle term (h1 ^ h0 in the low half).
struct s_hpow {
  __m128i h, hk;
};

static __m128i s_fold_halves(__m128i x) {
  return _mm_xor_si128(x, _mm_shuffle_epi32(x, 0x4e));
}

// Karatsuba: three multiplies per block; the middle terms are corrected once per chunk.
__attribute__((always_inline)) static inline void s_kara_acc(__m128i x, const s_hpow *p,
                                                             __m128i *lo, __m128i *mm,
                                                             __m128i *hi) {
  *lo = _mm_xor_si128(*lo, _mm_clmulepi64_si128(x, p->h, 0x00));
  *hi = _mm_xor_si128(*hi, _mm_clmulepi64_si128(x, p->h, 0x11));
  *mm = _mm_xor_si128(*mm, _mm_clmulepi64_si128(s_fold_halves(x), p->hk, 0x00));
}

void clmul_ghash(const qm_gcm_ctx *c, uint64_t *y_hi, uint64_t *y_lo, const uint8_t *data,
                 uint64_t len) {
  if (len == 0)
    return;
  // Up to eight blocks per reduction: Y' = (Y+X1)H^m + X2 H^(m-1) + ... + Xm H,
  // with the powers the context keeps.
  uint64_t nblk = (len + 15) / 16;
  int npow = nblk < 8 ? (int)nblk : 8;
  s_hpow pw[8];
  for (int i = 0; i < npow; i++) {
    pw[i].h = _mm_set_epi64x((long long)c->hpow[i][0], (long long)c->hpow[i][1]);
    pw[i].hk = s_fold_halves(pw[i].h);
  }
  __m128i y = _mm_set_epi64x((long long)*y_hi, (long long)*y_lo);
  while (len >= 128) {
    __m128i lo = _mm_setzero_si128(), mm = lo, hi = lo;
    s_kara_acc(_mm_xor_si128(y, s_load_block(data)), &pw[7], &lo, &mm, &hi);
    s_kara_acc(s_load_block(data + 16), &pw[6], &lo, &mm, &hi);
    s_kara_acc(s_load_block(data + 32), &pw[5], &lo, &mm, &hi);
    s_kara_acc(s_load_block(data + 48), &pw[4], &lo, &mm, &hi);
    s_kara_acc(s_load_block(data + 64), &pw[3], &lo, &mm, &hi);
    s_kara_acc(s_load_block(data + 80), &pw[2], &lo, &mm, &hi);
    s_kara_acc(s_load_block(data + 96), &pw[1], &lo, &mm, &hi);
    s_kara_acc(s_load_block(data + 112), &pw[0], &lo, &mm, &hi);
    y = s_reduce(lo, _mm_xor_si128(mm, _mm_xor_si128(lo, hi)), hi);
    data += 128;
    len -= 128;
  }
  if (len > 0) {
    int m = (int)((len + 15) / 16);
    __m128i lo = _mm_setzero_si128(), mm = lo, hi = lo;
    for (int j = 0; j < m; j++) {
      __m128i x;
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
        x = _mm_xor_si128(x, y);
      s_kara_acc(x, &pw[m - 1 - j], &lo, &mm, &hi);
    }
    y = s_reduce(lo, _mm_xor_si128(mm, _mm_xor_si128(lo, hi)), hi);
  }
  *y_hi = (uint64_t)_mm_extract_epi64(y, 1);
  *y_lo = (uint64_t)_mm_cvtsi128_si64(y);
}

const qm_aes_impl qm_aes_x86 = {
    "aesni",          QM_CPU_AESNI | QM_CPU_SSSE3 | QM_CPU_SSE41,
    aesni_setkey,     aesni_encrypt,
    aesni_ctr_blocks, aesni_gcm_crypt,
};
const qm_ghash_impl qm_ghash_x86 = {
    "pclmul",
    QM_CPU_PCLMUL | QM_CPU_SSSE3 | QM_CPU_SSE41,
    clmul_ghash,
};
