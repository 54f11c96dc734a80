// The externally provided primitives, checked through the adapter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/adapter.h"
#include "crypto/chacha_impl.h"
#include "crypto/cpu.h"
#include "crypto/poly1305_impl.h"
#include "crypto/secure.h"
#include "crypto_path.h"
#include "testutil.h"

// Each side's public key and the shared secret are pinned to literals. Because the secret is
// computed from both directions, agreement between s1 and s2 alone cannot hide an error that is
// symmetric in the two calls.
TEST(Adapter, X25519Rfc7748) {
  auto a_sk = tu::unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto b_sk = tu::unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  uint8_t a_pk[32], b_pk[32], s1[32], s2[32];
  qm_x25519_public(a_pk, a_sk.data());
  qm_x25519_public(b_pk, b_sk.data());
  EXPECT_EQ(tu::hex(a_pk, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(tu::hex(b_pk, 32), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each call takes one side's private scalar and the other side's public point, so the order of
  // the arguments matters here.
  qm_x25519(s1, a_sk.data(), b_pk);
  qm_x25519(s2, b_sk.data(), a_pk);
  EXPECT_EQ(tu::hex(s1, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(tu::hex(s2, 32), tu::hex(s1, 32));
}

// The all-zero point has low order: X25519 clamps the scalar to a multiple of 8, which sends such
// a point to zero whatever the private key is.
TEST(Adapter, X25519LowOrderPointGivesAllZero) {
  uint8_t sk[32], zero_pt[32] = {0}, out[32];
  memset(sk, 0x11, sizeof sk);
  // A non-zero fill tells a result of zeros that was really written from a buffer the call left
  // untouched.
  memset(out, 0xee, sizeof out);
  qm_x25519(out, sk, zero_pt);
  uint8_t zero[32] = {0};
  EXPECT_EQ(memcmp(out, zero, 32), 0);
}

TEST(Adapter, X25519Wycheproof) {
  const char *rel = "testvectors/wycheproof/x25519_test.json";
  TU_REQUIRE_SHARED(rel);
  auto j = tu::load_json(rel);
  // Counts the vectors that really ran. The final check on it fails the test if the file parses
  // but its groups are empty or nearly all skipped.
  int n = 0;
  for (auto &g : j["testGroups"]) {
    for (auto &t : g["tests"]) {
      auto pub = tu::unhex(t["public"]), priv = tu::unhex(t["private"]);
      // qm_x25519 is given no lengths, so a vector whose key is not exactly 32 bytes is left out
      // and does not count towards n.
      if (pub.size() != 32 || priv.size() != 32)
        continue;
      uint8_t out[32];
      qm_x25519(out, priv.data(), pub.data());
      std::string want = t["shared"];
      // "acceptable" vectors (low-order or twist points) must still give the
      // shared value, which is all zero for the low-order ones.
      if (t["result"] != "invalid") {
        EXPECT_EQ(tu::hex(out, 32), want) << "tcId " << t["tcId"];
      }
      n++;
    }
  }
  EXPECT_GT(n, 100);
}

static void chacha_case(const std::string &key, uint64_t ctr, const std::string &nonce8,
                        const std::string &want) {
  // Encrypting 64 zero bytes gives the key stream block itself, since XOR with zero changes
  // nothing. One whole block is used, so the returned counter must be ctr + 1.
  auto k = tu::unhex(key), n = tu::unhex(nonce8);
  uint8_t zero[64] = {0}, out[64];
  uint64_t next = qm_chacha20_djb(out, zero, 64, k.data(), n.data(), ctr);
  EXPECT_EQ(tu::hex(out, 64), want);
  EXPECT_EQ(next, ctr + 1);
}

TEST(Adapter, ChaCha20Rfc8439BlockVectors) {
  // RFC 8439 A.1: the 96-bit nonce's first word is the high half of the 64-bit counter here.
  std::string z32(64, '0');
  chacha_case(z32, 0, "0000000000000000",
              "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724"
              "e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
  chacha_case(z32, 1, "0000000000000000",
              "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43d571"
              "33b074d839d531ed1f28510afb45ace10a1f4b794d6f");
  // 62 zero digits and "01" make the 64 hex digits of a 32-byte key in which only the last byte is
  // set. Together with the next case, which sets only the second byte, this shows that key bytes
  // at both ends reach the right state words.
  chacha_case(std::string(62, '0') + "01", 1, "0000000000000000",
              "3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a8eca00bbb4a73bdad192"
              "b5c42f73f2fd4e273644c8b36125a64addeb006c13a0");
  chacha_case("00ff" + std::string(60, '0'), 2, "0000000000000000",
              "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca13b25aa26cb4a648cb9b"
              "9d1be65b2c0924a66c54d545ec1b7374f4872e99f096");
  // Here the RFC's 96-bit nonce is zero except for its last byte. Its first four bytes, all zero,
  // leave the high half of the counter at 0, and the other eight become the nonce passed here.
  chacha_case(z32, 0, "0000000000000002",
              "c2c64d378cd536374ae204b9ef933fcd1a8b2288b3dfa49672ab765b54ee27c78a970e0e955c14f3a88e"
              "741b97c286f75f8fc299e8148362fa198a39531bed6d");
}

TEST(Adapter, ChaCha20CounterAdvancesAcrossCalls) {
  uint8_t key[32], nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8}, in[200], whole[200], parts[200];
  for (int i = 0; i < 32; i++)
    key[i] = (uint8_t)i;
  for (int i = 0; i < 200; i++)
    in[i] = (uint8_t)(i * 3);
  // 200 bytes are three whole blocks and 8 bytes of a fourth. A block begun counts as used, so the
  // next counter is 4.
  EXPECT_EQ(qm_chacha20_djb(whole, in, 200, key, nonce, 0), 4u);
  // The split has to fall on a multiple of 64, because the counter carries whole blocks only. 128
  // bytes use blocks 0 and 1, so the second call starts at block 2 and covers the remaining 72
  // bytes.
  uint64_t c = qm_chacha20_djb(parts, in, 128, key, nonce, 0);
  EXPECT_EQ(c, 2u);
  qm_chacha20_djb(parts + 128, in + 128, 72, key, nonce, c);
  EXPECT_EQ(memcmp(whole, parts, 200), 0);
}

// The packet layer's ChaCha20 (qm_chacha20) on every path: the RFC 8439
// blocks inside a whole 1 KiB step, and libsodium's key stream for lengths
// around the step and block sizes, counters whose low word carries inside a
// step or whose 64 bits wrap, in place and out of place.
TEST(ChaCha20Paths, MatchLibsodiumOnEveryPath) {
  std::vector<uint8_t> z32(32, 0), n8(8, 0), zeros(2048, 0), ks(2048);
  std::vector<uint8_t> key(32), nonce = tu::unhex("0102030405060708");
  for (int i = 0; i < 32; i++)
    key[i] = (uint8_t)(i * 7 + 1);
  for (uint32_t mask : tu::crypto_paths()) {
    // The limit must be set before the name is read, since the name describes the implementations
    // now in force. This suite is a plain TEST that walks the masks itself, so it also has to lift
    // the limit after the loop.
    qm_crypto_limit(mask);
    const char *path = qm_crypto_path_names();
    // 1024 bytes are 16 blocks, hence the returned counter of 16. Only the first two blocks are
    // compared with literals; the loops below compare the rest of a step with the reference.
    EXPECT_EQ(qm_chacha20(ks.data(), zeros.data(), 1024, z32.data(), n8.data(), 0), 16u) << path;
    EXPECT_EQ(tu::hex(ks.data(), 64),
              "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d"
              "7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586")
        << path;
    EXPECT_EQ(tu::hex(ks.data() + 64, 64),
              "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43"
              "d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f")
        << path;
    // From 0xfffffff8 the low word carries after 8 blocks, in the middle of a 16-block step. From
    // 0x1fffffff0 it carries after exactly 16, between two steps. From 2^64 - 6 the whole counter
    // wraps after 6 blocks, so the seventh block uses counter 0.
    for (uint64_t ctr : {(uint64_t)0, (uint64_t)1, (uint64_t)0xfffffff8u, (uint64_t)0x1fffffff0ull,
                         ~(uint64_t)0 - 5}) {
      // The last length is 16 whole steps, then one 64-byte block and a 36-byte tail, so a single
      // call passes through the wide loop and both kinds of remainder.
      for (size_t len : {0, 1, 63, 64, 65, 1023, 1024, 1025, 2047, 2048, 16384 + 100}) {
        // At least one byte each: libsodium's pointers may not be null, even for 0 bytes.
        std::vector<uint8_t> in(len + 1), want(len + 1), got(len + 1);
        for (size_t i = 0; i < len; i++)
          in[i] = (uint8_t)(i * 131 + 7);
        // The reference is the function that the block vectors above pin to literals, so a match
        // here ties every path to those vectors too.
        uint64_t w = qm_chacha20_djb(want.data(), in.data(), len, key.data(), nonce.data(), ctr);
        uint64_t g = qm_chacha20(got.data(), in.data(), len, key.data(), nonce.data(), ctr);
        ASSERT_EQ(tu::hex(got.data(), len), tu::hex(want.data(), len))
            << path << ", counter " << ctr << ", " << len;
        // The returned counter must agree as well, also after a wrap, because a caller that
        // continues a stream passes it to the next call.
        ASSERT_EQ(g, w) << path << ", counter " << ctr << ", " << len;
        // The in-place run comes last because it overwrites the input that both earlier calls
        // read.
        qm_chacha20(in.data(), in.data(), len, key.data(), nonce.data(), ctr);
        ASSERT_EQ(tu::hex(in.data(), len), tu::hex(want.data(), len))
            << path << " in place, counter " << ctr;
      }
    }
  }
  qm_crypto_limit(~0u);
}

// Pins qm_poly1305 to a published tag. The path suites below use that function as the reference
// for qm_poly1305_auth.
TEST(Adapter, Poly1305Rfc8439) {
  auto key = tu::unhex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
  const char *msg = "Cryptographic Forum Research Group";
  uint8_t mac[16];
  qm_poly1305(mac, (const uint8_t *)msg, strlen(msg), key.data());
  EXPECT_EQ(tu::hex(mac, 16), "a8061dc1305136c6c22b8baf0c0127a9");
}

TEST(Adapter, Sha512Fips180) {
  struct Case {
    std::string msg, want;
  } cases[] = {
      {"abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "eebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b"
       "5433ac7d329eeb6dd26545e96e55b874be909"},
  };
  // "abc" fits one 128-byte block with its padding. The second message is 112 bytes, and with the
  // 0x80 byte and the 16-byte length it needs 129, so the padding spills into a second block.
  for (auto &c : cases) {
    uint8_t a[64], b[64];
    qm_sha512_oneshot(a, (const uint8_t *)c.msg.data(), c.msg.size());
    EXPECT_EQ(tu::hex(a, 64), c.want);
    qm_sha512_ctx ctx;
    qm_sha512_init(&ctx);
    // Feeding one byte at a time makes the context gather a partial block across calls. The digest
    // must not depend on how the message is cut up.
    for (char ch : c.msg)
      qm_sha512_update(&ctx, (const uint8_t *)&ch, 1);
    qm_sha512_final(&ctx, b);
    EXPECT_EQ(tu::hex(b, 64), c.want);
  }
}

TEST(Adapter, Ed25519Rfc8032) {
  struct Case {
    std::string seed, pub, msg, sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (auto &c : cases) {
    auto seed = tu::unhex(c.seed), msg = tu::unhex(c.msg);
    uint8_t sk[64], pk[32], sig[64];
    qm_ed25519_key_pair(sk, pk, seed.data());
    EXPECT_EQ(tu::hex(pk, 32), c.pub);
    // The 64-byte secret key is the seed followed by the public key, and signing takes only this
    // buffer, so both halves are checked.
    EXPECT_EQ(memcmp(sk, seed.data(), 32), 0);
    EXPECT_EQ(memcmp(sk + 32, pk, 32), 0);
    qm_ed25519_sign(sig, sk, msg.data(), msg.size());
    EXPECT_EQ(tu::hex(sig, 64), c.sig);
    EXPECT_EQ(qm_ed25519_check(sig, pk, msg.data(), msg.size()), 0);
    // Byte 10 lies in the first half of the signature, the encoded point R. The refusal must be
    // exactly -1, not merely some non-zero value.
    sig[10] ^= 1;
    EXPECT_EQ(qm_ed25519_check(sig, pk, msg.data(), msg.size()), -1);
  }
}

TEST(Adapter, Ed25519Wycheproof) {
  const char *rel = "testvectors/wycheproof/ed25519_test.json";
  TU_REQUIRE_SHARED(rel);
  auto j = tu::load_json(rel);
  int n = 0;
  for (auto &g : j["testGroups"]) {
    // Groups keep the key object under either "publicKey" or "key", and both forms hold the raw
    // point as hex in "pk".
    std::string pkhex = g.contains("publicKey") ? g["publicKey"]["pk"].get<std::string>()
                                                : g["key"]["pk"].get<std::string>();
    auto pk = tu::unhex(pkhex);
    ASSERT_EQ(pk.size(), 32u);
    for (auto &t : g["tests"]) {
      auto msg = tu::unhex(t["msg"]), sig = tu::unhex(t["sig"]);
      // The length is tested first because qm_ed25519_check takes no signature length and would
      // read 64 bytes. A shorter or longer signature therefore counts as refused without being
      // passed on.
      int ok =
          sig.size() == 64 && qm_ed25519_check(sig.data(), pk.data(), msg.data(), msg.size()) == 0;
      // Any result other than "valid" must be refused, so unlike in the X25519 test there is no
      // tolerated middle class.
      EXPECT_EQ(ok, t["result"] == "valid" ? 1 : 0) << "tcId " << t["tcId"];
      n++;
    }
  }
  EXPECT_GT(n, 50);
}

TEST(Adapter, WipeClears) {
  // 17 is not a multiple of a machine word or a 16-byte vector, so a wipe that clears only whole
  // units would leave the last byte set.
  uint8_t b[17];
  memset(b, 0xff, sizeof b);
  qm_crypto_wipe(b, sizeof b);
  for (uint8_t v : b)
    EXPECT_EQ(v, 0);
}

// ------------------------------------------------------------- Poly1305 rows

static const char kIetfText[] =
    "Any submission to the IETF intended by the Contributor for publication as all or part of "
    "an IETF Internet-Draft or RFC and any statement made within the context of an IETF "
    "activity is considered an \"IETF Contribution\". Such statements include oral statements "
    "in IETF sessions, as well as written and electronic communications made at any time or "
    "place, which are addressed to";
static const char kJabberwocky[] =
    "'Twas brillig, and the slithy toves\nDid gyre and gimble in the wabe:\nAll mimsy were the "
    "borogoves,\nAnd the mome raths outgrabe.";

// RFC 8439's tags: section 2.5.2 and appendix A.3, whose later cases drive the
// accumulator to the edges of the final reduction. msg is hex unless text is set.
struct poly_case {
  // When text is not null it is the message and msg is ignored, which is why the text rows leave
  // msg empty.
  const char *name, *key, *msg, *text, *tag;
};
// Case #5 shows how the edges work: r is 2, s is 0, and the block of ones with its added top bit
// is 2^129 - 1. Doubled it is 2^130 - 2, just above the prime 2^130 - 5, so the final subtraction
// must happen and leave 3. In #6 it is adding s that overflows: the sum is cut to 128 bits, which
// again leaves 3.
static const poly_case kPolyCases[] = {
    {"2.5.2", "85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b",
     "", "Cryptographic Forum Research Group", "a8061dc1305136c6c22b8baf0c0127a9"},
    {"A.3 #1", "0000000000000000000000000000000000000000000000000000000000000000",
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000",
     nullptr, "00000000000000000000000000000000"},
    {"A.3 #2", "0000000000000000000000000000000036e5f6b5c5e06070f0efca96227a863e", "", kIetfText,
     "36e5f6b5c5e06070f0efca96227a863e"},
    {"A.3 #3", "36e5f6b5c5e06070f0efca96227a863e00000000000000000000000000000000", "", kIetfText,
     "f3477e7cd95417af89a6b8794c310cf0"},
    {"A.3 #4", "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0", "",
     kJabberwocky, "4541669a7eaaee61e708dc7cbcc5eb62"},
    {"A.3 #5", "0200000000000000000000000000000000000000000000000000000000000000",
     "ffffffffffffffffffffffffffffffff", nullptr, "03000000000000000000000000000000"},
    {"A.3 #6", "02000000000000000000000000000000ffffffffffffffffffffffffffffffff",
     "02000000000000000000000000000000", nullptr, "03000000000000000000000000000000"},
    {"A.3 #7", "0100000000000000000000000000000000000000000000000000000000000000",
     "fffffffffffffffffffffffffffffffff0ffffffffffffffffffffffffffffff110000000000000000000000"
     "00000000",
     nullptr, "05000000000000000000000000000000"},
    {"A.3 #8", "0100000000000000000000000000000000000000000000000000000000000000",
     "fffffffffffffffffffffffffffffffffbfefefefefefefefefefefefefefefe010101010101010101010101"
     "01010101",
     nullptr, "00000000000000000000000000000000"},
    {"A.3 #9", "0200000000000000000000000000000000000000000000000000000000000000",
     "fdffffffffffffffffffffffffffffff", nullptr, "faffffffffffffffffffffffffffffff"},
    {"A.3 #10", "0100000000000000040000000000000000000000000000000000000000000000",
     "e33594d7505e43b900000000000000003394d7505e4379cd0100000000000000000000000000000000000000"
     "0000000001000000000000000000000000000000",
     nullptr, "14000000000000005500000000000000"},
    {"A.3 #11", "0100000000000000040000000000000000000000000000000000000000000000",
     "e33594d7505e43b900000000000000003394d7505e4379cd010000000000000000000000000000000000000000"
     "000000",
     nullptr, "13000000000000000000000000000000"},
};

// The fixture sets the path's mask before each test and lifts it afterwards, so the bodies below
// need no loop over paths and no clean-up of their own.
TU_CRYPTO_PATH_SUITE(Poly1305Paths);

TEST_P(Poly1305Paths, Rfc8439Vectors) {
  for (const poly_case &c : kPolyCases) {
    auto key = tu::unhex(c.key);
    std::vector<uint8_t> msg =
        c.text != nullptr ? std::vector<uint8_t>(c.text, c.text + strlen(c.text)) : tu::unhex(c.msg);
    msg.push_back(0);  // a byte to point at when the message is empty
    uint8_t tag[16];
    // The length leaves out the byte pushed above, so the tag covers the message alone.
    qm_poly1305_auth(tag, msg.data(), msg.size() - 1, key.data());
    EXPECT_EQ(tu::hex(tag, 16), c.tag) << c.name;
  }
}

// Messages long enough for the vector steps repeat a vector message: the
// same tag must come from the portable row there.
TEST_P(Poly1305Paths, RepeatedVectorsMatchLibsodium) {
  // The text is 375 bytes, 23 blocks and 7 bytes, so each copy starts at a different place within
  // a block. Twelve copies make 4500 bytes.
  std::string text;
  for (int i = 0; i < 12; i++)
    text += kIetfText;
  // Only the keys of the table are used here; the expected tags belong to the short messages, so
  // the reference computes new ones.
  for (const poly_case &c : kPolyCases) {
    auto key = tu::unhex(c.key);
    uint8_t want[16], got[16];
    qm_poly1305(want, (const uint8_t *)text.data(), text.size(), key.data());
    qm_poly1305_auth(got, (const uint8_t *)text.data(), text.size(), key.data());
    EXPECT_EQ(tu::hex(got, 16), tu::hex(want, 16)) << c.name;
  }
}

// Every length from 0 past the vector threshold and several steps, at every
// alignment of the message, against libsodium's tag; the keys and messages
// include the largest clamped r and s with all-ones blocks, which push every
// limb to its bound, and r = 0.
TEST_P(Poly1305Paths, EveryLengthAndAlignmentMatchesLibsodium) {
  struct fill {
    const char *name;
    // Zero selects the pattern, so a key or message of all zero bytes cannot be asked for through
    // these two fields; zero_r covers the zero r case.
    uint8_t key_byte;  // 0: pattern key
    uint8_t msg_byte;  // 0: pattern message
    bool zero_r;
  };
  static const fill kFills[] = {
      {"pattern", 0, 0, false}, {"all ones", 0xff, 0xff, false}, {"zero r", 0, 0, true}};
  const size_t kMax = 2100;
  // The furthest read is 3 + 2100 bytes, so the 8 spare bytes keep every offset and length inside
  // the buffer.
  std::vector<uint8_t> buf(kMax + 8);
  for (const fill &f : kFills) {
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
      key[i] = f.key_byte != 0 ? f.key_byte : (uint8_t)(i * 29 + 3);
    // The first 16 key bytes are r and the last 16 are s. With r at zero each product vanishes and
    // the tag is simply s, whatever the message. This must follow the fill above, which writes the
    // whole key.
    if (f.zero_r)
      memset(key, 0, 16);
    for (size_t i = 0; i < buf.size(); i++)
      buf[i] = f.msg_byte != 0 ? f.msg_byte : (uint8_t)(i * 131 + 7);
    for (size_t off = 0; off < 4; off++) {
      for (size_t len = 0; len <= kMax; len++) {
        uint8_t want[16], got[16];
        qm_poly1305(want, buf.data() + off, len, key);
        qm_poly1305_auth(got, buf.data() + off, len, key);
        // Stops at the first mismatch: each path makes 3 * 4 * 2101 = 25212 comparisons, and a
        // broken one would otherwise flood the log.
        ASSERT_EQ(tu::hex(got, 16), tu::hex(want, 16))
            << f.name << ", offset " << off << ", length " << len;
      }
    }
  }
}

// Packet-sized messages (the largest packet the peer may send, and lengths
// around it), with random keys and messages.
TEST_P(Poly1305Paths, LongRandomMessagesMatchLibsodium) {
  // The lengths leave different tails after the last whole 16-byte block: 0, 5, 12, 15 and 4
  // bytes.
  for (size_t len : {(size_t)16384, (size_t)16384 + 37, (size_t)32768 + 28, (size_t)65536 + 127,
                     (size_t)262148}) {
    std::vector<uint8_t> msg(len);
    uint8_t key[32], want[16], got[16];
    ASSERT_EQ(qm_random(msg.data(), msg.size()), 0);
    ASSERT_EQ(qm_random(key, sizeof key), 0);
    qm_poly1305(want, msg.data(), len, key);
    qm_poly1305_auth(got, msg.data(), len, key);
    ASSERT_EQ(tu::hex(got, 16), tu::hex(want, 16)) << len;
    // One flipped bit anywhere changes the tag.
    msg[len / 3] ^= 0x10;
    // want still holds the tag of the unchanged message, so only got is computed again.
    qm_poly1305_auth(got, msg.data(), len, key);
    EXPECT_NE(tu::hex(got, 16), tu::hex(want, 16)) << len;
  }
}

// Wycheproof's ChaCha20-Poly1305 AEAD (RFC 8439 section 2.8) assembled from the
// library's ChaCha20 and Poly1305 rows: the 96-bit nonce is the high counter
// word and the 64-bit nonce of the original ChaCha20.
TEST_P(Poly1305Paths, WycheproofChaCha20Poly1305) {
  const char *rel = "testvectors/wycheproof/chacha20_poly1305_test.json";
  TU_REQUIRE_SHARED(rel);
  auto j = tu::load_json(rel);
  int n = 0;
  for (auto &g : j["testGroups"]) {
    // The sizes are in bits. The code below splits a nonce of exactly 12 bytes and compares a full
    // 16-byte tag, so groups of other sizes are skipped.
    if (g["ivSize"] != 96 || g["tagSize"] != 128)
      continue;
    for (auto &t : g["tests"]) {
      auto key = tu::unhex(t["key"]), iv = tu::unhex(t["iv"]), aad = tu::unhex(t["aad"]);
      auto msg = tu::unhex(t["msg"]), ct = tu::unhex(t["ct"]);
      std::string want_tag = t["tag"];
      // Reads the first four nonce bytes as a little-endian word. For 07 00 00 00 hi is 7 and the
      // starting counter is 7 << 32; the other eight bytes are passed as the nonce.
      uint64_t hi = (uint64_t)iv[0] | (uint64_t)iv[1] << 8 | (uint64_t)iv[2] << 16 |
                    (uint64_t)iv[3] << 24;
      uint8_t zero[32] = {0}, pk[32];
      // The one-time Poly1305 key is the first 32 key stream bytes of block 0. The payload starts
      // at block 1, so these bytes are not used to encrypt as well.
      qm_chacha20(pk, zero, 32, key.data(), iv.data() + 4, hi << 32);
      std::vector<uint8_t> mac;
      // Rounds the length up to a multiple of 16 with zeros: 12 becomes 16, while 0 and 16 stay as
      // they are, so an empty part adds no padding block.
      auto pad16 = [&mac]() { mac.resize((mac.size() + 15) / 16 * 16, 0); };
      mac.insert(mac.end(), aad.begin(), aad.end());
      pad16();
      mac.insert(mac.end(), ct.begin(), ct.end());
      pad16();
      // The true lengths, without padding, follow as 8-byte little-endian numbers; 12 bytes of
      // associated data give 0c and seven zeros. They keep apart inputs that the zero padding
      // would make equal.
      for (uint64_t v : {(uint64_t)aad.size(), (uint64_t)ct.size()})
        for (int i = 0; i < 8; i++)
          mac.push_back((uint8_t)(v >> (8 * i)));
      uint8_t tag[16];
      // Even with no data and no associated data the 16 length bytes are there, so the MAC input
      // is never empty.
      qm_poly1305_auth(tag, mac.data(), mac.size(), pk);
      if (t["result"] == "valid") {
        EXPECT_EQ(tu::hex(tag, 16), want_tag) << "tcId " << t["tcId"];
        std::vector<uint8_t> plain(ct.size() + 1), ct1(ct);
        ct1.push_back(0);  // libsodium's pointers may not be null, even for 0 bytes
        // Decryption is the same XOR as encryption, run from block 1 with hi kept in the upper
        // half of the counter.
        qm_chacha20(plain.data(), ct1.data(), ct.size(), key.data(), iv.data() + 4,
                    (hi << 32) | 1);
        EXPECT_EQ(tu::hex(plain.data(), ct.size()), tu::hex(msg.data(), msg.size()))
            << "tcId " << t["tcId"];
      } else {
        // The tag is computed over the ciphertext, so a bad vector is recognised by its tag alone
        // and nothing is decrypted for it.
        EXPECT_NE(tu::hex(tag, 16), want_tag) << "tcId " << t["tcId"];
      }
      n++;
    }
  }
  EXPECT_GT(n, 300);
}
