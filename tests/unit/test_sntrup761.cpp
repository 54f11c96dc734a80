// sntrup761 encapsulation: the constant-time sort against std::sort, the
// weight-286 short vector and the unsigned order it sorts in, the fixed
// known answers (taken from this code once OpenSSH's decapsulation accepted
// its ciphertexts; see tests/integration/test_pq_kex.py), and the
// randomized entry point.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "crypto/sntrup761.h"
#include "testutil.h"

namespace {

TEST(Sntrup761, SortMatchesStdSort) {
  std::mt19937 rng(761);
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 70; n++)
    sizes.push_back(n);
  for (size_t n : {127, 128, 129, 255, 256, 257, 500, 760, 761, 762, 1024})
    sizes.push_back(n);
  for (size_t n : sizes) {
    for (int round = 0; round < 4; round++) {
      SCOPED_TRACE("n = " + std::to_string(n) + ", round " + std::to_string(round));
      std::vector<uint32_t> x(n);
      for (auto &v : x) {
        switch (round) {
        case 0: v = rng(); break;
        case 1: v = rng() % 4; break;  // many ties
        case 2: v = rng() | 0x80000000u; break;
        default: v = (rng() & 1) ? 0xffffffffu : 0; break;
        }
      }
      std::vector<uint32_t> want = x;
      std::sort(want.begin(), want.end());
      sntrup_sort_u32(x.data(), x.size());
      ASSERT_EQ(x, want);
    }
  }
}

// Sorted ascending input and descending input are the two extremes of a
// merging network.
TEST(Sntrup761, SortOrderedInputs) {
  std::vector<uint32_t> up(761), down(761);
  for (uint32_t i = 0; i < 761; i++) {
    up[i] = i * 5641u;
    down[i] = 0xffffffffu - i * 3u;
  }
  std::vector<uint32_t> x = up;
  sntrup_sort_u32(x.data(), x.size());
  EXPECT_EQ(x, up);
  x = down;
  sntrup_sort_u32(x.data(), x.size());
  std::reverse(down.begin(), down.end());
  EXPECT_EQ(x, down);
}

int weight(const int8_t *r) {
  int w = 0;
  for (int i = 0; i < 761; i++)
    w += r[i] != 0;
  return w;
}

TEST(Sntrup761, ShortVectorHasWeight286) {
  std::mt19937 rng(286);
  for (int round = 0; round < 50; round++) {
    uint32_t words[761];
    for (auto &w : words)
      w = rng();
    int8_t r[761];
    sntrup_short_from_list(r, words);
    int plus = 0, minus = 0;
    for (int i = 0; i < 761; i++) {
      ASSERT_TRUE(r[i] >= -1 && r[i] <= 1) << i;
      plus += r[i] == 1;
      minus += r[i] == -1;
    }
    ASSERT_EQ(plus + minus, 286);
    // Signs come from bit 1 of the first 286 words: both occur.
    EXPECT_GT(plus, 0);
    EXPECT_GT(minus, 0);
  }
}

// The words sort as unsigned numbers: a nonzero coefficient whose word has the
// top bit set lands after every zero coefficient. A signed sort would put it
// first and change every ciphertext.
TEST(Sntrup761, ShortVectorSortsUnsigned) {
  struct {
    uint32_t first, rest;
    int nonzero_from;  // index where the nonzero run starts
  } cases[] = {
      {0x00000000u, 0x00000000u, 0},    // all nonzero words are smallest
      {0xfffffffcu, 0x00000000u, 475},  // nonzero words are largest
      {0x80000000u, 0x7ffffff0u, 475},  // top bit alone decides
      {0x7ffffff0u, 0x80000000u, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    uint32_t words[761];
    for (int i = 0; i < 761; i++)
      words[i] = i < 286 ? c.first : c.rest;
    int8_t r[761];
    sntrup_short_from_list(r, words);
    EXPECT_EQ(weight(r), 286);
    for (int i = 0; i < 761; i++) {
      bool nz = i >= c.nonzero_from && i < c.nonzero_from + 286;
      ASSERT_EQ(r[i] != 0, nz) << i;
    }
    // Bit 1 clear in every "first" word here: all nonzero coefficients are -1.
    EXPECT_EQ(r[c.nonzero_from], -1);
  }
}

void pattern_inputs(int v, uint8_t pk[QM_SNTRUP761_PK_LEN], uint8_t rnd[QM_SNTRUP761_RND_LEN]) {
  for (int i = 0; i < QM_SNTRUP761_PK_LEN; i++)
    pk[i] = (uint8_t)(i * 151 + 7 + v * 50);
  for (int i = 0; i < QM_SNTRUP761_RND_LEN; i++)
    rnd[i] = (uint8_t)(i * 29 + 3 + v);
}

TEST(Sntrup761, KnownAnswers) {
  struct {
    int v;
    const char *ss, *ct_sha256, *ct_head;
  } cases[] = {
      {0, "7068f48aa1901f39c7521dd88b2ebf47636965059f8672fa290c5a9f7c4d81e9",
       "a43fb2aa97e1bc91df67dddef838c79575710d5822729e99685f0e35a0dc53e0",
       "28c54c1ae7f3b815c87e49b36b3acb37"},
      {1, "2374b355d18589cccc69dfb6a7527c6c5160af90236741827a0d157fe4495d6c",
       "a3dc151124201b72e7032a818da4db080e8196310a226b60475aeae4fd4a8ec6",
       "718f025566268dc8c6cbfc53defafcc8"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.v);
    uint8_t pk[QM_SNTRUP761_PK_LEN], rnd[QM_SNTRUP761_RND_LEN];
    uint8_t ct[QM_SNTRUP761_CT_LEN], ss[QM_SNTRUP761_SS_LEN], d[32];
    pattern_inputs(c.v, pk, rnd);
    qm_sntrup761_encaps_derand(ct, ss, pk, rnd);
    qm_sha256(ct, sizeof ct, d);
    EXPECT_EQ(tu::hex(ss, sizeof ss), c.ss);
    EXPECT_EQ(tu::hex(d, sizeof d), c.ct_sha256);
    EXPECT_EQ(tu::hex(ct, 16), c.ct_head);
  }
}

// Each input matters: one flipped bit of the key, of a word that places a
// nonzero coefficient, or of its sign gives another ciphertext and key.
TEST(Sntrup761, EveryInputReachesTheOutput) {
  uint8_t pk[QM_SNTRUP761_PK_LEN], rnd[QM_SNTRUP761_RND_LEN];
  uint8_t ct0[QM_SNTRUP761_CT_LEN], ss0[32], ct[QM_SNTRUP761_CT_LEN], ss[32];
  pattern_inputs(0, pk, rnd);
  qm_sntrup761_encaps_derand(ct0, ss0, pk, rnd);
  struct {
    const char *what;
    bool key;
    int byte;
    uint8_t bit;
  } cases[] = {
      {"first key byte", true, 0, 0x01},
      {"last key byte", true, QM_SNTRUP761_PK_LEN - 1, 0x01},
      {"sign of the first nonzero coefficient", false, 0, 0x02},
      {"sign of the last nonzero coefficient", false, 4 * 285, 0x02},
      {"position of a nonzero coefficient", false, 4 * 100 + 3, 0x80},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t *buf = c.key ? pk : rnd;
    buf[c.byte] ^= c.bit;
    qm_sntrup761_encaps_derand(ct, ss, pk, rnd);
    buf[c.byte] ^= c.bit;
    EXPECT_NE(tu::hex(ss, 32), tu::hex(ss0, 32));
    EXPECT_NE(tu::hex(ct, sizeof ct), tu::hex(ct0, sizeof ct0));
  }
  // The low bit of a word after the first 286 is overwritten: no effect.
  rnd[4 * 500] ^= 0x01;
  qm_sntrup761_encaps_derand(ct, ss, pk, rnd);
  EXPECT_EQ(tu::hex(ss, 32), tu::hex(ss0, 32));
}

// Extreme keys still encapsulate: bytes decode to coefficients reduced below q.
TEST(Sntrup761, AnyKeyBytesDecode) {
  for (uint8_t fill : {0x00, 0xff}) {
    std::vector<uint8_t> pk(QM_SNTRUP761_PK_LEN, fill), rnd(QM_SNTRUP761_RND_LEN, 0x5a);
    uint8_t ct[QM_SNTRUP761_CT_LEN], ss[32];
    qm_sntrup761_encaps_derand(ct, ss, pk.data(), rnd.data());
    EXPECT_NE(tu::hex(ss, 32), std::string(64, '0'));
  }
}

TEST(Sntrup761, RandomizedEncapsDiffers) {
  uint8_t pk[QM_SNTRUP761_PK_LEN], rnd[QM_SNTRUP761_RND_LEN];
  pattern_inputs(0, pk, rnd);
  uint8_t ct1[QM_SNTRUP761_CT_LEN], ss1[32], ct2[QM_SNTRUP761_CT_LEN], ss2[32];
  ASSERT_EQ(qm_sntrup761_encaps(ct1, ss1, pk), 0);
  ASSERT_EQ(qm_sntrup761_encaps(ct2, ss2, pk), 0);
  EXPECT_NE(tu::hex(ct1, sizeof ct1), tu::hex(ct2, sizeof ct2));
  EXPECT_NE(tu::hex(ss1, sizeof ss1), tu::hex(ss2, sizeof ss2));
}

}  // namespace
