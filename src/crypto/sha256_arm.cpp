// SHA-256 rounds with SHA256H/SHA256H2 and the SHA256SU0/SU1 message
// schedule. Compiled with -march=armv8-a+crypto on aarch64 only.
#if defined(__aarch64__)
#include "crypto/sha256_arm.h"

#include "crypto/cpu.h"

#include <arm_neon.h>

// Four rounds on message words m (already scheduled) with constants k[4g..4g+3].
#define QM_RNDS4(m, g)                                   \
  do {                                                   \
    uint32x4_t t = vaddq_u32(m, vld1q_u32(k + 4 * (g))); \
    uint32x4_t a = abcd;                                 \
    abcd = vsha256hq_u32(abcd, efgh, t);                 \
    efgh = vsha256h2q_u32(efgh, a, t);                   \
  } while (0)

// Next four schedule words into a from the last sixteen (a oldest, d newest).
#define QM_SCHED(a, b, c, d) a = vsha256su1q_u32(vsha256su0q_u32(a, b), c, d)

void sha256arm_blocks(uint32_t state[8], const uint8_t *data, uint64_t n, const uint32_t k[64]) {
  // The instructions take the state as ABCD and EFGH, the context's order.
  uint32x4_t abcd = vld1q_u32(state), efgh = vld1q_u32(state + 4);
  for (; n > 0; n--, data += 64) {
    const uint32x4_t save0 = abcd, save1 = efgh;
    uint32x4_t m0 = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data)));
    uint32x4_t m1 = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 16)));
    uint32x4_t m2 = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 32)));
    uint32x4_t m3 = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 48)));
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
    abcd = vaddq_u32(abcd, save0);
    efgh = vaddq_u32(efgh, save1);
  }
  vst1q_u32(state, abcd);
  vst1q_u32(state + 4, efgh);
}

const qm_sha256_impl qm_sha256_arm = {"armv8", QM_CPU_ARM_SHA2, sha256arm_blocks};
#endif
