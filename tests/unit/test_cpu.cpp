// Processor feature detection and the switch to the portable crypto paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "crypto/cpu.h"

namespace {

// Must run first in this executable: nothing has asked for the features yet,
// so the environment is read now, and only now.
TEST(CryptoSwitch, EnvironmentIsReadOnceAtFirstUse) {
  ASSERT_EQ(setenv("QUELMO_PORTABLE_CRYPTO", "1", 1), 0);
  EXPECT_EQ(qm_cpu_features(), 0u);
  EXPECT_STREQ(qm_crypto_path(), "portable");
  unsetenv("QUELMO_PORTABLE_CRYPTO");
  EXPECT_EQ(qm_cpu_features(), 0u) << "the switch is read once, not per call";
  // The internal call overrides it both ways.
  qm_crypto_force_portable(0);
  EXPECT_EQ(qm_cpu_features(), qm_cpu_detected());
  qm_crypto_force_portable(1);
  EXPECT_EQ(qm_cpu_features(), 0u);
  qm_crypto_force_portable(0);
}

// CPUID agrees with the kernel's view of the processor.
TEST(CryptoSwitch, DetectedFeaturesMatchProcCpuinfo) {
#if defined(__x86_64__)
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  while (std::getline(f, line)) {
    if (line.rfind("flags", 0) == 0) {
      std::istringstream in(line.substr(line.find(':') + 1));
      std::string w;
      while (in >> w)
        flags.insert(w);
      break;
    }
  }
  if (flags.empty())
    GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  struct {
    const char *flag;
    uint32_t bit;
  } cases[] = {{"aes", QM_CPU_AESNI},
               {"pclmulqdq", QM_CPU_PCLMUL},
               {"sha_ni", QM_CPU_SHA},
               {"ssse3", QM_CPU_SSSE3},
               {"sse4_1", QM_CPU_SSE41},
               // The kernel lists these only when it saves the YMM state.
               {"avx2", QM_CPU_AVX2},
               {"vaes", QM_CPU_VAES},
               {"vpclmulqdq", QM_CPU_VPCLMUL}};
  for (const auto &c : cases)
    EXPECT_EQ(flags.count(c.flag) == 1, (qm_cpu_detected() & c.bit) != 0) << c.flag;
#elif defined(__aarch64__)
  GTEST_SKIP() << "aarch64 detection is checked against AT_HWCAP by test_crypto_arm";
#else
  EXPECT_EQ(qm_cpu_detected(), 0u) << "only x86-64 and aarch64 have fast paths";
#endif
}

}  // namespace
