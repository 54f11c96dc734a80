/*
 * Checks SHA-256, HMAC-SHA-256, the switchable hash wrapper and the compare, random and wipe
 * helpers against published answers and against each other. Streaming use follows one order: init,
 * any number of updates, then final. Two small helpers turn a digest or tag into hex, so that
 * failures print readably. The parameterized suites repeat their tests for each parameter, while
 * the path comparison switches paths itself through a shared limit and has to lift it again
 * afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/secure.h"
#include "crypto/sha256.h"
#include "crypto_path.h"
#include "testutil.h"

// These come before the tests because TEST_P needs its suite class to be declared already.
TU_CRYPTO_PATH_SUITE(Sha256);
TU_CRYPTO_PATH_SUITE(Hmac256);

// The length comes from size(), so messages may contain zero bytes.
static std::string sha256_hex(const std::string &m) {
  uint8_t d[32];
  qm_sha256(m.data(), m.size(), d);
  return tu::hex(d, 32);
}

TEST_P(Sha256, KnownAnswers) {
  // Padding adds one marker byte and an 8-byte length. 55 + 9 is exactly 64, and the last row
  // repeats that edge for two blocks: 119 + 9 = 128.
  struct Case {
    std::string msg, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // Padding boundaries: 55 bytes fit one block, 56..64 need a second.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
  };
  for (auto &c : cases)
    EXPECT_EQ(sha256_hex(c.msg), c.want) << c.msg.size() << " bytes";
}

// FIPS 180-4's long message: a million 'a' through the multi-block path.
TEST_P(Sha256, MillionA) {
  // A million bytes is exactly 15625 blocks of 64, so the padding gets a block of its own.
  std::string m(1000000, 'a');
  EXPECT_EQ(sha256_hex(m), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_P(Sha256, PiecesOfEverySizeMatchOneShot) {
  std::string msg;
  // The byte pattern repeats only after 256 bytes, so the four whole blocks all differ and a
  // swapped or repeated block would change the digest.
  for (int i = 0; i < 300; i++)
    msg += (char)(i * 7 + 3);
  std::string want = sha256_hex(msg);
  // Sizes run from single bytes to just past two blocks. At 130 the updates are 130, 130 and 40
  // bytes, the last one cut short by std::min.
  for (size_t piece = 1; piece <= 130; piece++) {
    qm_sha256_ctx c;
    qm_sha256_init(&c);
    for (size_t off = 0; off < msg.size(); off += piece)
      qm_sha256_update(&c, msg.data() + off, std::min(piece, msg.size() - off));
    uint8_t d[32];
    qm_sha256_final(&c, d);
    ASSERT_EQ(tu::hex(d, 32), want) << "piece " << piece;
  }
  // Uneven split across a block edge.
  qm_sha256_ctx c;
  qm_sha256_init(&c);
  qm_sha256_update(&c, msg.data(), 63);
  qm_sha256_update(&c, msg.data() + 63, 1);
  qm_sha256_update(&c, msg.data() + 64, 0);
  // total counts all bytes fed in, and used those still waiting for a full block. 63 + 1 bytes
  // complete the block, which must be compressed at once, leaving 0; the empty update changes
  // neither.
  EXPECT_EQ(c.total, 64u);
  EXPECT_EQ(c.used, 0u);
  qm_sha256_update(&c, msg.data() + 64, msg.size() - 64);
  uint8_t d[32];
  qm_sha256_final(&c, d);
  EXPECT_EQ(tu::hex(d, 32), want);
}

// An empty message reaches the update as length 0, possibly with a null pointer, since data() of
// an empty vector may be null.
static std::string hmac_hex(const std::vector<uint8_t> &key, const std::vector<uint8_t> &msg) {
  qm_hmac256_ctx c;
  qm_hmac256_init(&c, key.data(), key.size());
  qm_hmac256_update(&c, msg.data(), msg.size());
  uint8_t t[32];
  qm_hmac256_final(&c, t);
  return tu::hex(t, 32);
}

// Copies the characters without the terminating zero, which would otherwise become part of the key
// or message.
static std::vector<uint8_t> str(const char *s) {
  return std::vector<uint8_t>(s, s + strlen(s));
}

TEST_P(Hmac256, Rfc4231) {
  struct Case {
    std::vector<uint8_t> key, msg;
    std::string want;
    size_t cmp;  // hex digits compared (case 5 is truncated to 128 bits)
  } cases[] = {
      {std::vector<uint8_t>(20, 0x0b), str("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7", 64},
      {str("Jefe"), str("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", 64},
      {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe", 64},
      {tu::unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       std::vector<uint8_t>(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b", 64},
      {std::vector<uint8_t>(20, 0x0c), str("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b", 32},
      {std::vector<uint8_t>(131, 0xaa),
       str("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", 64},
      {std::vector<uint8_t>(131, 0xaa),
       str("This is a test using a larger than block-size key and a larger than block-size data. "
           "The key "
           "needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2", 64},
  };
  // The index starts at 0, so "case 4" in a failure is the truncated case 5. For that one substr
  // keeps 32 hex digits, or 16 bytes; for the rest it keeps the whole tag.
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
    EXPECT_EQ(hmac_hex(cases[i].key, cases[i].msg).substr(0, cases[i].cmp), cases[i].want)
        << "case " << i;
}

TEST_P(Hmac256, KeyLengthEdges) {
  std::vector<uint8_t> k64(64, 0x42), k65(65, 0x42), msg = str("m");
  // A 64-byte key is used as it is, so it differs from its hash used as a key.
  uint8_t h64[32], h65[32];
  qm_sha256(k64.data(), 64, h64);
  qm_sha256(k65.data(), 65, h65);
  EXPECT_NE(hmac_hex(k64, msg), hmac_hex(std::vector<uint8_t>(h64, h64 + 32), msg));
  // A 65-byte key exceeds the 64-byte block, so HMAC replaces it with its 32-byte hash, and
  // passing that hash directly must give the same tag.
  EXPECT_EQ(hmac_hex(k65, msg), hmac_hex(std::vector<uint8_t>(h65, h65 + 32), msg));
}

TEST_P(Hmac256, Wycheproof) {
  const char *rel = "testvectors/wycheproof/hmac_sha256_test.json";
  TU_REQUIRE_SHARED(rel);
  auto j = tu::load_json(rel);
  ASSERT_TRUE(j.is_object());
  int checked = 0;
  for (auto &g : j["testGroups"]) {
    // tagSize is in bits: 128 becomes 16 bytes, compared as the first 32 hex digits.
    size_t tag_bytes = g["tagSize"].get<size_t>() / 8;
    for (auto &t : g["tests"]) {
      std::string got = hmac_hex(tu::unhex(t["key"]), tu::unhex(t["msg"])).substr(0, tag_bytes * 2);
      bool match = got == t["tag"].get<std::string>();
      // Works in both directions: a valid vector must match, and one with any other result must
      // not.
      EXPECT_EQ(match, t["result"] == "valid") << "tcId " << t["tcId"];
      checked++;
    }
  }
  // Keeps a file without test groups from passing with nothing compared.
  EXPECT_GT(checked, 0);
}

// Every path's compression and the portable rounds agree on every length up
// to 600 bytes, one shot and in odd pieces (whole blocks go through the
// multi-block call).
TEST(Sha256Paths, AgreeAtEveryLength) {
  std::vector<uint32_t> paths = tu::crypto_paths();
  if (paths.size() < 2)
    GTEST_SKIP() << "only the portable path exists on this processor";
  std::string msg;
  for (int i = 0; i < 600; i++)
    msg += (char)(i * 131 + 17);
  for (size_t len = 0; len <= msg.size(); len++) {
    std::string want;
    // i is unsigned, so the test comes before the decrement: the loop visits the last index down
    // to 0 and stops without wrapping. The first pass supplies the reference for the others.
    for (size_t i = paths.size(); i-- > 0;) {  // the portable path first
      qm_crypto_limit(paths[i]);
      qm_sha256_ctx c;
      qm_sha256_init(&c);
      // For 200 bytes this gives 66 and 134. The first update leaves 2 bytes over after one block;
      // the second fills that block with 62, then has one whole block and 8 bytes more.
      size_t a = len / 3, b = len - a;
      qm_sha256_update(&c, msg.data(), a);
      qm_sha256_update(&c, msg.data() + a, b);
      uint8_t d[32];
      qm_sha256_final(&c, d);
      // Joins the digest made in pieces with the one-shot digest, so a single comparison covers
      // both.
      std::string got = tu::hex(d, 32) + sha256_hex(msg.substr(0, len));
      if (want.empty())
        want = got;
      ASSERT_EQ(got, want) << qm_crypto_path_names() << ", " << len << " bytes";
    }
    // Lifts the limit after each length, so the last path tried does not stay in force for later
    // tests.
    qm_crypto_limit(~0u);
  }
}

TEST(HashSwitch, LengthsAndSha512Agreement) {
  EXPECT_EQ(qm_hash_len(0), 32u);
  EXPECT_EQ(qm_hash_len(1), 64u);
  // Any nonzero selector means SHA-512, not just 1.
  EXPECT_EQ(qm_hash_len(-1), 64u);
  const char *m = "abc";
  uint8_t a[64], b[64], c[32], d[32];
  qm_hash_ctx h;
  qm_hash_init(&h, 1);
  qm_hash_update(&h, m, 1);
  qm_hash_update(&h, m + 1, 2);
  qm_hash_final(&h, a);
  qm_sha512(m, 3, b);
  EXPECT_EQ(tu::hex(a, 64), tu::hex(b, 64));
  EXPECT_EQ(tu::hex(b, 64),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c"
            "23a3feebbd"
            "454d4423643ce80e2a9ac94fa54ca49f");
  qm_hash_init(&h, 0);
  qm_hash_update(&h, m, 3);
  qm_hash_final(&h, c);
  qm_sha256(m, 3, d);
  EXPECT_EQ(tu::hex(c, 32), tu::hex(d, 32));
}

TEST(Secure, CtEq) {
  uint8_t a[33], b[33];
  for (int i = 0; i < 33; i++)
    a[i] = b[i] = (uint8_t)i;
  // Nothing to compare counts as equal.
  EXPECT_EQ(qm_ct_eq(a, b, 0), 1);
  for (int n : {1, 7, 8, 31, 32, 33})
    EXPECT_EQ(qm_ct_eq(a, b, n), 1) << n;
  // Flips the top bit of the last byte, index 32. A 33-byte compare must see it, and a 32-byte one
  // must not read that far.
  b[32] ^= 0x80;
  EXPECT_EQ(qm_ct_eq(a, b, 33), 0);
  EXPECT_EQ(qm_ct_eq(a, b, 32), 1);
}

TEST(Secure, RandomAndWipe) {
  uint8_t z[1] = {0x5a};
  // A request for no bytes succeeds and leaves the buffer alone.
  EXPECT_EQ(qm_random(z, 0), 0);
  EXPECT_EQ(z[0], 0x5a);
  uint8_t r1[64] = {0}, r2[64] = {0};
  ASSERT_EQ(qm_random(r1, sizeof r1), 0);
  ASSERT_EQ(qm_random(r2, sizeof r2), 0);
  // Two 64-byte draws match by chance with odds of 1 in 2^512, so equality means the buffers were
  // not filled with fresh random bytes.
  EXPECT_NE(tu::hex(r1, 64), tu::hex(r2, 64));
  qm_wipe(r1, sizeof r1);
  uint8_t zero[64] = {0};
  EXPECT_EQ(memcmp(r1, zero, 64), 0);
}
