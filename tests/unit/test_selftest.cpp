// quelmo_selftest: result, error text, and which failure wins.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "crypto/cpu.h"
#include "quelmo.h"
#include "selftest/selftest.h"
#include "state/log.h"

namespace {

// The break mask outlives a single call, so it is cleared on both sides of each test. Without
// that, a test ending with bits set, as LaterFailureNamesTheText does, would make later self-tests
// fail.
struct SelftestTest : ::testing::Test {
  void SetUp() override { selftest_break(0); }
  void TearDown() override { selftest_break(0); }
};

// Turns an id into its place in the mask: id 3 gives 8. Ids must stay below 32 for the shift to be
// defined.
uint32_t bit(selftest_id id) {
  return 1u << id;
}

TEST_F(SelftestTest, PassesAndLeavesErrorTextAlone) {
  // A planted text shows that success neither clears nor replaces the last error.
  set_err("%s", "earlier failure");
  EXPECT_EQ(quelmo_selftest(), 0);
  EXPECT_STREQ(quelmo_last_error(), "earlier failure");
}

// The self-test checks whichever AES, GHASH and SHA-256 code is in use.
TEST_F(SelftestTest, PassesOnBothCryptoPaths) {
  for (int portable : {1, 0}) {
    qm_crypto_force_portable(portable);
    EXPECT_EQ(quelmo_selftest(), 0) << (portable ? "portable" : "detected") << " path";
  }
  // Puts detection back for later tests, whatever order the loop uses.
  qm_crypto_force_portable(0);
}

struct BrokenCase {
  selftest_id id;
  const char *msg;
};

const BrokenCase kBroken[] = {
    {ST_SHA256, "selftest: sha256"},       {ST_SHA512, "selftest: sha512"},
    {ST_HMAC, "selftest: hmac"},           {ST_AES128, "selftest: aes128"},
    {ST_AES256, "selftest: aes256"},       {ST_GCM, "selftest: gcm"},
    {ST_X25519, "selftest: x25519"},       {ST_ED25519, "selftest: ed25519"},
    {ST_CHACHA20, "selftest: chacha20"},   {ST_POLY1305, "selftest: poly1305"},
    {ST_SHA3, "selftest: sha3"},           {ST_MLKEM768, "selftest: mlkem768"},
    {ST_SNTRUP761, "selftest: sntrup761"}, {ST_MODEXP, "selftest: modexp"},
};

TEST_F(SelftestTest, EachBrokenPrimitiveIsNamed) {
  for (const BrokenCase &tc : kBroken) {
    SCOPED_TRACE(tc.msg);
    // Empties the text first, so a failure that sets none shows up as empty and not as the
    // previous case's message.
    set_err("%s", "");
    selftest_break(bit(tc.id));
    EXPECT_EQ(quelmo_selftest(), -7);
    EXPECT_STREQ(quelmo_last_error(), tc.msg);
  }
  // The hook leaves nothing behind: a clean run passes again.
  selftest_break(0);
  EXPECT_EQ(quelmo_selftest(), 0);
}

// Breaks several primitives at once and names the text that must survive. With SHA-256 and SHA-512
// both broken, "selftest: sha512" remains, so the run has to continue past its first failure.
struct PairCase {
  uint32_t mask;
  const char *msg;
};

// Later failures overwrite earlier texts; the exponentiation runs last.
const PairCase kPairs[] = {
    {bit(ST_AES256) | bit(ST_X25519), "selftest: x25519"},
    {bit(ST_SHA256) | bit(ST_SHA512), "selftest: sha512"},
    {bit(ST_GCM) | bit(ST_MLKEM768), "selftest: mlkem768"},
    {bit(ST_POLY1305) | bit(ST_SHA3), "selftest: sha3"},
    {bit(ST_MLKEM768) | bit(ST_SNTRUP761), "selftest: sntrup761"},
    {bit(ST_SHA256) | bit(ST_MODEXP), "selftest: modexp"},
    {(1u << ST_COUNT) - 1, "selftest: modexp"},
};

TEST_F(SelftestTest, LaterFailureNamesTheText) {
  for (const PairCase &tc : kPairs) {
    SCOPED_TRACE(tc.msg);
    selftest_break(tc.mask);
    EXPECT_EQ(quelmo_selftest(), -7);
    EXPECT_STREQ(quelmo_last_error(), tc.msg);
  }
}

// The host may run it from several threads, also while connections set keys.
TEST_F(SelftestTest, ConcurrentRunsAllPass) {
  // One counter per thread, sized before any thread starts, so each thread writes its own element
  // and no lock is needed. The counts are read only after every join.
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 3; i++)
        if (quelmo_selftest() != 0)
          failures[t]++;
    });
  for (auto &th : threads)
    th.join();
  for (int f : failures)
    EXPECT_EQ(f, 0);
}

}  // namespace
