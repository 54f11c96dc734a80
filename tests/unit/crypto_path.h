// Runs a test suite once per crypto path: the processor's instructions where
// present ("Detected") and the portable code ("Portable").
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "crypto/cpu.h"

namespace tu {

class CryptoPath : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { qm_crypto_force_portable(GetParam()); }
  void TearDown() override { qm_crypto_force_portable(0); }
};

inline std::string crypto_path_name(const ::testing::TestParamInfo<int> &info) {
  return info.param ? "Portable" : "Detected";
}

}  // namespace tu

// Declares suite `name` as a path-parameterised suite and instantiates it for both paths.
#define TU_CRYPTO_PATH_SUITE(name)       \
  class name : public tu::CryptoPath {}; \
  INSTANTIATE_TEST_SUITE_P(Path, name, ::testing::Values(0, 1), tu::crypto_path_name)
