// Runs a test suite once per crypto path this processor has: each distinct
// combination of implementations that qm_crypto_paths reports, best first,
// ending with the portable code. Each instance is named after its
// implementations (for example "aesni_pclmul_vaes_avx2_sha_ni").
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/cpu.h"

namespace tu {

inline std::vector<uint32_t> crypto_paths() {
  uint32_t masks[16];
  int32_t n = qm_crypto_paths(masks, 16);
  return std::vector<uint32_t>(masks, masks + n);
}

class CryptoPath : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override { qm_crypto_limit(GetParam()); }
  void TearDown() override { qm_crypto_limit(~0u); }
};

inline std::string crypto_path_name(const ::testing::TestParamInfo<uint32_t> &info) {
  qm_crypto_limit(info.param);
  std::string s = qm_crypto_path_names();
  qm_crypto_limit(~0u);
  for (char &ch : s)
    if (!isalnum((unsigned char)ch))
      ch = '_';
  return s;
}

}  // namespace tu

// Declares suite `name` as a path-parameterised suite and instantiates it for every path.
#define TU_CRYPTO_PATH_SUITE(name)       \
  class name : public tu::CryptoPath {}; \
  INSTANTIATE_TEST_SUITE_P(Path, name, ::testing::ValuesIn(tu::crypto_paths()), tu::crypto_path_name)
