// ML-KEM-768 encapsulation: the Wycheproof vectors (ciphertext and shared
// secret from the given randomness, refusal of every invalid key), the
// modulus check at its exact boundary, and the randomized entry point.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/mlkem.h"
#include "testutil.h"

namespace {

const char *VECTORS = "testvectors/wycheproof/mlkem_768_encaps_test.json";

TEST(MlKem768, WycheproofEncaps) {
  TU_REQUIRE_SHARED(VECTORS);
  nlohmann::json doc = tu::load_json(VECTORS);
  int valid = 0, invalid = 0;
  for (const auto &group : doc["testGroups"]) {
    ASSERT_EQ(group["parameterSet"], "ML-KEM-768");
    for (const auto &t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      std::vector<uint8_t> ek = tu::unhex(t["ek"]);
      std::vector<uint8_t> m = tu::unhex(t["m"]);
      ASSERT_EQ(m.size(), 32u);
      uint8_t ct[QM_MLKEM768_CT_LEN];
      uint8_t ss[QM_MLKEM768_SS_LEN];
      if (t["result"] == "valid") {
        valid++;
        ASSERT_EQ(qm_mlkem768_check_ek_n(ek.data(), ek.size()), 0);
        ASSERT_EQ(qm_mlkem768_encaps_derand(ct, ss, ek.data(), m.data()), 0);
        EXPECT_EQ(tu::hex(ct, sizeof ct), t["c"].get<std::string>());
        EXPECT_EQ(tu::hex(ss, sizeof ss), t["K"].get<std::string>());
        continue;
      }
      invalid++;
      EXPECT_EQ(qm_mlkem768_check_ek_n(ek.data(), ek.size()), -1);
      if (ek.size() == QM_MLKEM768_EK_LEN) {
        EXPECT_EQ(qm_mlkem768_check_ek(ek.data()), -1);
        EXPECT_EQ(qm_mlkem768_encaps_derand(ct, ss, ek.data(), m.data()), -1);
        EXPECT_EQ(qm_mlkem768_encaps(ct, ss, ek.data()), -1);
      }
    }
  }
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

// The first valid key of the vector file, for the tests below.
std::vector<uint8_t> first_valid_key() {
  nlohmann::json doc = tu::load_json(VECTORS);
  for (const auto &group : doc["testGroups"])
    for (const auto &t : group["tests"])
      if (t["result"] == "valid")
        return tu::unhex(t["ek"]);
  return {};
}

// Sets 12-bit coefficient idx (0..767) of the encoded key vector.
void set_coeff(std::vector<uint8_t> &ek, int idx, unsigned v) {
  uint8_t *p = ek.data() + 3 * (idx / 2);
  if (idx % 2 == 0) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)((p[1] & 0xf0) | (v >> 8));
  } else {
    p[1] = (uint8_t)((p[1] & 0x0f) | ((v & 0x0f) << 4));
    p[2] = (uint8_t)(v >> 4);
  }
}

TEST(MlKem768, ModulusCheckBoundary) {
  TU_REQUIRE_SHARED(VECTORS);
  const std::vector<uint8_t> base = first_valid_key();
  ASSERT_EQ(base.size(), (size_t)QM_MLKEM768_EK_LEN);
  struct {
    int idx;
    unsigned value;
    int want;
  } cases[] = {
      {0, 3328, 0},    {0, 3329, -1},   {1, 3328, 0},   {1, 4095, -1},
      {256, 3329, -1}, {511, 3330, -1}, {767, 3328, 0}, {767, 3329, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("coefficient " + std::to_string(c.idx) + " = " + std::to_string(c.value));
    std::vector<uint8_t> ek = base;
    set_coeff(ek, c.idx, c.value);
    EXPECT_EQ(qm_mlkem768_check_ek(ek.data()), c.want);
    uint8_t ct[QM_MLKEM768_CT_LEN], ss[QM_MLKEM768_SS_LEN];
    uint8_t m[32] = {1};
    EXPECT_EQ(qm_mlkem768_encaps_derand(ct, ss, ek.data(), m), c.want);
  }
  // The seed rho after the vector is not range-checked.
  std::vector<uint8_t> ek = base;
  for (int i = 1152; i < 1184; i++)
    ek[i] = 0xff;
  EXPECT_EQ(qm_mlkem768_check_ek(ek.data()), 0);
}

TEST(MlKem768, LengthCheck) {
  TU_REQUIRE_SHARED(VECTORS);
  std::vector<uint8_t> ek = first_valid_key();
  EXPECT_EQ(qm_mlkem768_check_ek_n(ek.data(), ek.size()), 0);
  EXPECT_EQ(qm_mlkem768_check_ek_n(ek.data(), ek.size() - 1), -1);
  EXPECT_EQ(qm_mlkem768_check_ek_n(nullptr, QM_MLKEM768_EK_LEN), -1);
  ek.push_back(0);
  EXPECT_EQ(qm_mlkem768_check_ek_n(ek.data(), ek.size()), -1);
}

// Fresh randomness per call: two encapsulations to one key differ in both
// the ciphertext and the shared secret.
TEST(MlKem768, RandomizedEncapsDiffers) {
  TU_REQUIRE_SHARED(VECTORS);
  std::vector<uint8_t> ek = first_valid_key();
  uint8_t ct1[QM_MLKEM768_CT_LEN], ss1[32], ct2[QM_MLKEM768_CT_LEN], ss2[32];
  ASSERT_EQ(qm_mlkem768_encaps(ct1, ss1, ek.data()), 0);
  ASSERT_EQ(qm_mlkem768_encaps(ct2, ss2, ek.data()), 0);
  EXPECT_NE(tu::hex(ct1, sizeof ct1), tu::hex(ct2, sizeof ct2));
  EXPECT_NE(tu::hex(ss1, sizeof ss1), tu::hex(ss2, sizeof ss2));
}

}  // namespace
