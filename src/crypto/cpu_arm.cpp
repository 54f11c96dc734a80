#if defined(__aarch64__)
#include "crypto/cpu_arm.h"

#include <sys/auxv.h>

#include <cstdlib>
#include <cstring>

#if !defined(HWCAP_AES)
#include <asm/hwcap.h>
#endif

// Bit 31 marks "read"; the features themselves never use it.
static const uint32_t READY = 1u << 31;
static uint32_t s_detected;  // READY | processor features, written once
static uint32_t s_active;    // READY | features in use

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

// Every thread computes the same values, so a race between first callers is harmless.
static void s_init(void) {
  uint64_t hw = getauxval(AT_HWCAP);
  __atomic_store_n(&s_detected, READY | qm_cpu_arm_select(hw, nullptr), __ATOMIC_RELAXED);
  __atomic_store_n(&s_active, READY | qm_cpu_arm_select(hw, getenv("QUELMO_PORTABLE_CRYPTO")),
                   __ATOMIC_RELAXED);
}

uint32_t qm_cpu_arm_features(void) {
  uint32_t v = __atomic_load_n(&s_active, __ATOMIC_RELAXED);
  if (!(v & READY)) {
    s_init();
    v = __atomic_load_n(&s_active, __ATOMIC_RELAXED);
  }
  return v & ~READY;
}

uint32_t qm_cpu_arm_detected(void) {
  uint32_t v = __atomic_load_n(&s_detected, __ATOMIC_RELAXED);
  if (!(v & READY)) {
    s_init();
    v = __atomic_load_n(&s_detected, __ATOMIC_RELAXED);
  }
  return v & ~READY;
}
#endif
