// SHA-256 rounds with SHA256RNDS2 and the SHA256MSG1/MSG2 message schedule.
// CMake compiles this file only for x86-64, with -msha -mssse3 -msse4.1; its
// record is used only when the processor has those features.
#include "crypto/sha256_x86.h"

#include <immintrin.h>

#include "crypto/cpu.h"

// Four rounds on message words m (already scheduled) with constants k[4g..4g+3].
#define QM_RNDS4(m, g)                                                             \
  do {                                                                             \
    __m128i t = _mm_add_epi32(m, _mm_loadu_si128((const __m128i *)(k + 4 * (g)))); \
    s1 = _mm_sha256rnds2_epu32(s1, s0, t);                                         \
    s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(t, 0x0e));                \
  } while (0)

// Next four schedule words into a from the last sixteen (a oldest, d newest).
#define QM_SCHED(a, b, c, d) \
  a = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(a, b), _mm_alignr_epi8(d, c, 4)), d)

void sha256_ni_blocks(uint32_t state[8], const uint8_t *data, uint64_t n, const uint32_t k[64]) {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // The instructions want the state as ABEF and CDGH.
  __m128i t = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)state), 0xb1);
  __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)(state + 4)), 0x1b);
  __m128i s0 = _mm_alignr_epi8(t, s1, 8);
  s1 = _mm_blend_epi16(s1, t, 0xf0);
  for (; n > 0; n--, data += 64) {
    const __m128i save0 = s0, save1 = s1;
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)data), swap);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 16)), swap);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 32)), swap);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 48)), swap);
    QM_RNDS4(m0, 0);
    QM_RNDS4(m1, 1);
    QM_RNDS4(m2, 2);
    QM_RNDS4(m3, 3);
    for (int g = 4; g < 16; g += 4) {
      QM_SCHED(m0, m1, m2, m3);
      QM_RNDS4(m0, g);
      QM_SCHED(m1, m2, m3, m0);
      QM_RNDS4(m1, g + 1);
      QM_SCHED(m2, m3, m0, m1);
      QM_RNDS4(m2, g + 2);
      QM_SCHED(m3, m0, m1, m2);
      QM_RNDS4(m3, g + 3);
    }
    s0 = _mm_add_epi32(s0, save0);
    s1 = _mm_add_epi32(s1, save1);
  }
  t = _mm_shuffle_epi32(s0, 0x1b);
  s1 = _mm_shuffle_epi32(s1, 0xb1);
  s0 = _mm_blend_epi16(t, s1, 0xf0);
  s1 = _mm_alignr_epi8(s1, t, 8);
  _mm_storeu_si128((__m128i *)state, s0);
  _mm_storeu_si128((__m128i *)(state + 4), s1);
}

const qm_sha256_impl qm_sha256_x86 = {"sha-ni", QM_CPU_SHA | QM_CPU_SSSE3 | QM_CPU_SSE41,
                                      sha256_ni_blocks};
