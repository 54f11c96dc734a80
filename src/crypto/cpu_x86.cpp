// x86-64: the CPUID probe and the instruction-set records, best first.
#include <cpuid.h>

#include "crypto/aes_x86.h"
#include "crypto/chacha_x86.h"
#include "crypto/cpu.h"
#include "crypto/cpu_arch.h"
#include "crypto/poly1305_x86.h"
#include "crypto/sha256_x86.h"
#include "crypto/vaes_x86.h"

// The register state the OS saves on a switch (XCR0): bits 1 and 2 for SSE
// and AVX, 5 to 7 for the AVX-512 masks and ZMM registers. Without them the
// wider instructions must not run.
static uint32_t s_xcr0(void) {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  (void)hi;
  return lo;
}

uint32_t qm_cpu_probe(void) {
  uint32_t f = 0;
  unsigned a, b, c, d;
  int ymm = 0, zmm = 0;
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    // XGETBV exists only where the OS enabled XSAVE.
    if ((c & bit_OSXSAVE) && (c & bit_AVX)) {
      uint32_t x = s_xcr0();
      ymm = (x & 0x06) == 0x06;
      zmm = (x & 0xe6) == 0xe6;
    }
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
    if (ymm && (b & bit_AVX2))
      f |= QM_CPU_AVX2;
    if (ymm && (c & bit_VAES))
      f |= QM_CPU_VAES;
    if (ymm && (c & bit_VPCLMULQDQ))
      f |= QM_CPU_VPCLMUL;
    if (zmm && (b & bit_AVX512F))
      f |= QM_CPU_AVX512;
  }
  return f;
}

const qm_aes_impl *const qm_aes_candidates[] = {&qm_aes_x86, nullptr};
const qm_ghash_impl *const qm_ghash_candidates[] = {&qm_ghash_x86, nullptr};
const qm_sha256_impl *const qm_sha256_candidates[] = {&qm_sha256_x86, nullptr};
const qm_gcm_impl *const qm_gcm_candidates[] = {&qm_gcm_vaes, nullptr};
const qm_chacha_impl *const qm_chacha_candidates[] = {&qm_chacha_avx512, nullptr};
const qm_poly1305_impl *const qm_poly1305_candidates[] = {&qm_poly1305_avx2, nullptr};
