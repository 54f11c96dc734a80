// x86-64: the CPUID probe and the instruction-set records, best first.
#include <cpuid.h>

#include "crypto/aes_x86.h"
#include "crypto/cpu.h"
#include "crypto/cpu_arch.h"
#include "crypto/sha256_x86.h"

uint32_t qm_cpu_probe(void) {
  uint32_t f = 0;
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    if (c & bit_AES)
      f |= QM_CPU_AESNI;
    if (c & bit_PCLMUL)
      f |= QM_CPU_PCLMUL;
    if (c & bit_SSSE3)
      f |= QM_CPU_SSSE3;
    if (c & bit_SSE4_1)
      f |= QM_CPU_SSE41;
  }
  if (__get_cpuid_max(0, nullptr) >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    if (b & bit_SHA)
      f |= QM_CPU_SHA;
  }
  return f;
}

const qm_aes_impl *const qm_aes_candidates[] = {&qm_aes_x86, nullptr};
const qm_ghash_impl *const qm_ghash_candidates[] = {&qm_ghash_x86, nullptr};
const qm_sha256_impl *const qm_sha256_candidates[] = {&qm_sha256_x86, nullptr};
