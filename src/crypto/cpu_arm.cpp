// aarch64: the AT_HWCAP probe and the Armv8 crypto-extension records, best first.
#include <sys/auxv.h>

#include <cstring>

#include "crypto/aes_arm.h"
#include "crypto/cpu.h"
#include "crypto/cpu_arch.h"
#include "crypto/cpu_arm.h"
#include "crypto/sha256_arm.h"

#if !defined(HWCAP_AES)
#include <asm/hwcap.h>
#endif

uint32_t qm_cpu_arm_select(uint64_t hwcap, const char *portable_env) {
  if (portable_env != nullptr && strcmp(portable_env, "1") == 0)
    return 0;
  uint32_t f = 0;
  if (hwcap & HWCAP_AES)
    f |= QM_CPU_ARM_AES;
  if (hwcap & HWCAP_PMULL)
    f |= QM_CPU_ARM_PMULL;
  if (hwcap & HWCAP_SHA2)
    f |= QM_CPU_ARM_SHA2;
  return f;
}

// The kernel's word for this process: no instruction is tried, nothing is
// trapped. The portable switch is applied by cpu.cpp.
uint32_t qm_cpu_probe(void) {
  return qm_cpu_arm_select(getauxval(AT_HWCAP), nullptr);
}

const qm_aes_impl *const qm_aes_candidates[] = {&qm_aes_arm, nullptr};
const qm_ghash_impl *const qm_ghash_candidates[] = {&qm_ghash_arm, nullptr};
const qm_gcm_impl *const qm_gcm_candidates[] = {nullptr};
const qm_chacha_impl *const qm_chacha_candidates[] = {nullptr};
const qm_poly1305_impl *const qm_poly1305_candidates[] = {nullptr};
const qm_sha256_impl *const qm_sha256_candidates[] = {&qm_sha256_arm, nullptr};
