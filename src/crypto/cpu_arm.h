// Processor features of 64-bit Arm the crypto code may use (AT_HWCAP, read
// once per process), with the same portable switch as crypto/cpu.h.
#pragma once
#include <cstdint>

#if defined(__aarch64__)
enum {
  QM_CPU_ARM_AES = 1u << 0,    // AESE/AESMC
  QM_CPU_ARM_PMULL = 1u << 1,  // 64x64 carry-less multiply
  QM_CPU_ARM_SHA2 = 1u << 2,   // SHA256H/H2/SU0/SU1
};

// The feature bits for an AT_HWCAP word and the QUELMO_PORTABLE_CRYPTO value
// (nullptr when unset): 0 when the value is "1", else what the word offers.
uint32_t qm_cpu_arm_select(uint64_t hwcap, const char *portable_env);
// Feature bits the fast paths may use: the processor's, or 0 when
// QUELMO_PORTABLE_CRYPTO=1 was in the environment at first use.
uint32_t qm_cpu_arm_features(void);
// What the processor offers, whatever the switch says.
uint32_t qm_cpu_arm_detected(void);
#endif
