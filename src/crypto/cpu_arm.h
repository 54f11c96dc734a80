// 64-bit Arm: how AT_HWCAP maps to the QM_CPU_ARM_ bits of crypto/cpu.h. The
// probe itself is qm_cpu_probe (crypto/cpu_arch.h), the portable switch that
// of crypto/cpu.h.
#pragma once
#include <cstdint>

#if defined(__aarch64__)
// The feature bits for an AT_HWCAP word and the QUELMO_PORTABLE_CRYPTO value
// (nullptr when unset): 0 when the value is "1", else what the word offers.
uint32_t qm_cpu_arm_select(uint64_t hwcap, const char *portable_env);
#endif
