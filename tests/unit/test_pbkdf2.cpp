// PBKDF2-HMAC-SHA-256 against published answers and its output-length rule.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "crypto/pbkdf2.h"
#include "testutil.h"

// The tests compare qm_pbkdf2_sha256 with fixed answers, then check that asking for fewer bytes
// only cuts the result short.
TEST(Pbkdf2, KnownAnswers) {
  struct Case {
    std::string pw, salt;
    uint32_t iterations;
    const char *hex;
  } cases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const Case &c : cases) {
    // 64 bytes take two SHA-256 output blocks, so the second block's index is covered as well as
    // the first.
    std::vector<uint8_t> out(64);
    qm_pbkdf2_sha256((const uint8_t *)c.pw.data(), c.pw.size(), (const uint8_t *)c.salt.data(),
                     c.salt.size(), c.iterations, out.data(), out.size());
    EXPECT_EQ(tu::hex(out), c.hex) << c.pw << " c=" << c.iterations;
  }
  // A password longer than the HMAC block is hashed into the key first.
  std::string pw;
  // This makes 200 bytes, well over the 64-byte HMAC block.
  for (int i = 0; i < 100; i++)
    pw += "pw";
  uint8_t salt[16], out[32];
  for (int i = 0; i < 16; i++)
    salt[i] = (uint8_t)i;
  qm_pbkdf2_sha256((const uint8_t *)pw.data(), pw.size(), salt, 16, 3, out, 32);
  EXPECT_EQ(tu::hex(out, 32), "9c7c4700fe6473973ba511a825e7d37a239712e020e4d59007a5359416e8e42c");
}

TEST(Pbkdf2, ShortOutputIsPrefixOfLonger) {
  // 20 bytes end inside the first 32-byte block and 64 fill two, so neither the cut nor the
  // requested length may change the leading bytes.
  uint8_t a[20], b[64];
  qm_pbkdf2_sha256((const uint8_t *)"passwd", 6, (const uint8_t *)"salt", 4, 1, a, sizeof a);
  qm_pbkdf2_sha256((const uint8_t *)"passwd", 6, (const uint8_t *)"salt", 4, 1, b, sizeof b);
  EXPECT_EQ(memcmp(a, b, sizeof a), 0);
}
