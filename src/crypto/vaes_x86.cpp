// GCM with VAES and VPCLMULQDQ on 256-bit registers: two blocks per
// instruction, eight per step. CMake compiles this file only for x86-64, with
// -mavx2 -mvaes -mvpclmulqdq (plus the AES-NI flags for the tail); its record
// is used only when the processor and the OS offer all of them.
#include "crypto/vaes_x86.h"

#include <immintrin.h>

#include <cstring>

#include "crypto/aes_x86.h"
#include "crypto/cpu.h"
#include "crypto/ghash_x86.h"

// Reverses the bytes of each 128-bit lane: a block becomes one big-endian
// number per lane, and a counter block gets its 32-bit counter in word 0.
static inline __m256i s_rev(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                                                15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                14, 15));
}

static inline __m128i s_rev128(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

static inline __m256i s_load(const uint8_t *p) {
  return _mm256_loadu_si256((const __m256i *)p);
}

static inline void s_store(uint8_t *p, __m256i v) {
  _mm256_storeu_si256((__m256i *)p, v);
}

// Two powers side by side: lo in the low lane, hi in the high one.
static inline __m256i s_pow2(const uint64_t lo[2], const uint64_t hi[2]) {
  return _mm256_set_epi64x((long long)hi[0], (long long)hi[1], (long long)lo[0], (long long)lo[1]);
}

// Schoolbook product of each lane of g with the power in the same lane of h,
// added into the three unreduced sums.
__attribute__((always_inline)) static inline void s_mul_acc(__m256i g, __m256i h, __m256i *lo,
                                                            __m256i *mid, __m256i *hi) {
  *lo = _mm256_xor_si256(*lo, _mm256_clmulepi64_epi128(g, h, 0x00));
  *hi = _mm256_xor_si256(*hi, _mm256_clmulepi64_epi128(g, h, 0x11));
  *mid = _mm256_xor_si256(*mid, _mm256_xor_si256(_mm256_clmulepi64_epi128(g, h, 0x10),
                                                 _mm256_clmulepi64_epi128(g, h, 0x01)));
}

static inline __m128i s_fold(__m256i x) {
  return _mm_xor_si128(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
}

__attribute__((always_inline)) static inline void s_round4(__m256i *x, __m256i k) {
  x[0] = _mm256_aesenc_epi128(x[0], k);
  x[1] = _mm256_aesenc_epi128(x[1], k);
  x[2] = _mm256_aesenc_epi128(x[2], k);
  x[3] = _mm256_aesenc_epi128(x[3], k);
}

void vaes_gcm_crypt_hash(const qm_gcm_ctx *c, uint8_t *buf, uint64_t len, int32_t encrypt,
                         uint64_t *y_hi, uint64_t *y_lo) {
  uint64_t nsteps = len / 128;
  uint32_t counter = 2;  // 1 is reserved for the tag
  if (nsteps > 0) {
    int nr = c->aes.rounds < 1 ? 1 : c->aes.rounds > 14 ? 14 : c->aes.rounds;
    __m256i k[15];
    for (int r = 0; r <= nr; r++) {
      // Round keys are host-order words; the instructions want the bytes.
      __m128i w = _mm_loadu_si128((const __m128i *)(c->aes.rk + 4 * r));
      w = _mm_shuffle_epi8(w, _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
      k[r] = _mm256_broadcastsi128_si256(w);
    }
    // Block j of a step is multiplied by H^(8-j).
    const __m256i h01 = s_pow2(c->hpow[7], c->hpow[6]), h23 = s_pow2(c->hpow[5], c->hpow[4]);
    const __m256i h45 = s_pow2(c->hpow[3], c->hpow[2]), h67 = s_pow2(c->hpow[1], c->hpow[0]);
    // The counter blocks of blocks 0 and 1, reversed so that the 32-bit
    // counter is word 0 of each lane and wraps there as GCM's inc32 does.
    uint8_t nb[16];
    memcpy(nb, c->nonce, 12);
    nb[12] = nb[13] = nb[14] = nb[15] = 0;
    __m128i base = s_rev128(_mm_loadu_si128((const __m128i *)nb));
    __m256i ctr = _mm256_add_epi32(_mm256_broadcastsi128_si256(base),
                                   _mm256_set_epi32(0, 0, 0, (int)counter + 1, 0, 0, 0,
                                                    (int)counter));
    const __m256i two = _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2);
    const __m256i eight = _mm256_set_epi32(0, 0, 0, 8, 0, 0, 0, 8);
    __m256i y = _mm256_zextsi128_si256(_mm_set_epi64x((long long)*y_hi, (long long)*y_lo));
    // Sealing hashes each step's output during the next step; q holds it.
    __m256i q[4] = {y, y, y, y};
    int have_q = 0;
    for (uint64_t s = 0; s < nsteps; s++, buf += 128) {
      __m256i d[4] = {s_load(buf), s_load(buf + 32), s_load(buf + 64), s_load(buf + 96)};
      if (!encrypt) {
        for (int i = 0; i < 4; i++)
          q[i] = s_rev(d[i]);
        have_q = 1;
      }
      __m256i x[4];
      __m256i c1 = _mm256_add_epi32(ctr, two), c2 = _mm256_add_epi32(c1, two);
      __m256i c3 = _mm256_add_epi32(c2, two);
      x[0] = _mm256_xor_si256(s_rev(ctr), k[0]);
      x[1] = _mm256_xor_si256(s_rev(c1), k[0]);
      x[2] = _mm256_xor_si256(s_rev(c2), k[0]);
      x[3] = _mm256_xor_si256(s_rev(c3), k[0]);
      ctr = _mm256_add_epi32(ctr, eight);
      // The multiplies sit between the first rounds: they depend on nothing
      // the rounds produce, so both units stay busy.
      __m256i lo = _mm256_setzero_si256(), mid = lo, hi = lo;
      s_round4(x, k[1]);
      if (have_q)
        s_mul_acc(_mm256_xor_si256(q[0], y), h01, &lo, &mid, &hi);
      s_round4(x, k[2]);
      if (have_q)
        s_mul_acc(q[1], h23, &lo, &mid, &hi);
      s_round4(x, k[3]);
      if (have_q)
        s_mul_acc(q[2], h45, &lo, &mid, &hi);
      s_round4(x, k[4]);
      if (have_q) {
        s_mul_acc(q[3], h67, &lo, &mid, &hi);
        y = _mm256_zextsi128_si256(s_reduce(s_fold(lo), s_fold(mid), s_fold(hi)));
      }
      for (int r = 5; r < nr; r++)
        s_round4(x, k[r]);
      for (int i = 0; i < 4; i++) {
        x[i] = _mm256_xor_si256(_mm256_aesenclast_epi128(x[i], k[nr]), d[i]);
        s_store(buf + 32 * i, x[i]);
      }
      if (encrypt) {
        for (int i = 0; i < 4; i++)
          q[i] = s_rev(x[i]);
        have_q = 1;
      }
    }
    if (encrypt) {
      // The last step's output.
      __m256i lo = _mm256_setzero_si256(), mid = lo, hi = lo;
      s_mul_acc(_mm256_xor_si256(q[0], y), h01, &lo, &mid, &hi);
      s_mul_acc(q[1], h23, &lo, &mid, &hi);
      s_mul_acc(q[2], h45, &lo, &mid, &hi);
      s_mul_acc(q[3], h67, &lo, &mid, &hi);
      y = _mm256_zextsi128_si256(s_reduce(s_fold(lo), s_fold(mid), s_fold(hi)));
    }
    __m128i y128 = _mm256_castsi256_si128(y);
    *y_hi = (uint64_t)_mm_extract_epi64(y128, 1);
    *y_lo = (uint64_t)_mm_cvtsi128_si64(y128);
    counter += (uint32_t)(nsteps * 8);
    len -= nsteps * 128;
  }
  // Fewer than eight blocks left: the 128-bit rows, hashing the ciphertext.
  if (len > 0) {
    if (!encrypt)
      clmul_ghash(c, y_hi, y_lo, buf, len);
    aesni_gcm_crypt(&c->aes, c->nonce, counter, buf, len);
    if (encrypt)
      clmul_ghash(c, y_hi, y_lo, buf, len);
  }
}

const qm_gcm_impl qm_gcm_vaes = {
    "vaes-avx2",
    QM_CPU_AESNI | QM_CPU_PCLMUL | QM_CPU_SSSE3 | QM_CPU_SSE41 | QM_CPU_AVX2 | QM_CPU_VAES |
        QM_CPU_VPCLMUL,
    vaes_gcm_crypt_hash,
};
