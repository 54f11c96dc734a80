// AES block cipher, CTR key stream and GCM sealing/opening.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "crypto/aes_ct.h"
#include "crypto/cpu.h"
#include "crypto_path.h"
#include "testutil.h"

using tu::hex;
using tu::unhex;

namespace {

TU_CRYPTO_PATH_SUITE(Aes);
TU_CRYPTO_PATH_SUITE(AesCtr);
TU_CRYPTO_PATH_SUITE(AesGcm);

// ---- S-box and block cipher ----

uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1)
      r ^= a;
    a = (uint8_t)((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    b >>= 1;
  }
  return r;
}

uint8_t rotl8(uint8_t x, int n) {
  return (uint8_t)((x << n) | (x >> (8 - n)));
}

// The table is typed in; rebuild it from its definition (inverse plus affine map).
TEST(AesSbox, TableMatchesItsConstruction) {
  uint8_t want[256];
  uint8_t a = 1, b = 1;
  do {
    want[a] = (uint8_t)(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
    a = gf_mul(a, 3);
    b = gf_mul(b, 0xf6);  // 0xf6 is the inverse of 3
  } while (a != 1);
  want[0] = 0x63;
  EXPECT_EQ(hex(want, 256), hex(SBOX, 256));
}

// The cipher computes the S-box with a Boolean circuit; it must give the table
// for every byte, in every lane of the 64 bytes it handles at once.
TEST(AesSbox, CircuitMatchesTableForEveryByte) {
  uint8_t all[256];
  for (int i = 0; i < 256; i++)
    all[i] = (uint8_t)(i * 167 + 13);  // a permutation, so each lane sees varied bytes
  uint8_t got[256];
  memcpy(got, all, 256);
  for (int off = 0; off < 256; off += 64)
    aes_ct_sbox_bytes(got + off, 64);
  for (int i = 0; i < 256; i++)
    ASSERT_EQ(got[i], SBOX[all[i]]) << "input " << (int)all[i];
  uint8_t eight[8] = {0x00, 0x01, 0x53, 0x80, 0xff, 0x10, 0xc9, 0x7e};
  aes_ct_sbox_bytes(eight, 8);
  EXPECT_EQ(hex(eight, 8), "637cedcd16caddf3");
}

struct BlockCase {
  const char *name, *key, *pt, *ct;
};

const BlockCase kBlockCases[] = {
    {"FIPS197 C.1 AES-128", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"FIPS197 C.3 AES-256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    // Callers use 128 and 256 bits only, but a 192-bit key must still agree on both paths.
    {"FIPS197 C.2 AES-192", "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
};

TEST_P(Aes, Fips197Examples) {
  for (const BlockCase &tc : kBlockCases) {
    SCOPED_TRACE(tc.name);
    std::vector<uint8_t> key = unhex(tc.key), pt = unhex(tc.pt);
    qm_aes_ctx c;
    qm_aes_setkey(&c, key.data(), (int32_t)key.size() * 8);
    EXPECT_EQ(c.rounds, (int32_t)key.size() / 4 + 6);
    uint8_t out[16];
    qm_aes_encrypt(&c, pt.data(), out);
    EXPECT_EQ(hex(out, 16), tc.ct);
    // In place works too (the packet layer never aliases, but the self-test might).
    qm_aes_encrypt(&c, pt.data(), pt.data());
    EXPECT_EQ(hex(pt), tc.ct);
  }
}

// The last expanded word of FIPS 197 appendices A.1 and A.3: both paths must
// leave the context exactly as the published key expansion does.
TEST_P(Aes, KeyExpansionMatchesFips197AppendixA) {
  struct {
    const char *key;
    int words;
    uint32_t last;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", 44, 0xb6630ca6},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 60, 0x706c631e},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.key);
    std::vector<uint8_t> key = unhex(tc.key);
    qm_aes_ctx c;
    memset(&c, 0xa5, sizeof c);
    qm_aes_setkey(&c, key.data(), (int32_t)key.size() * 8);
    EXPECT_EQ(c.rk[0], (uint32_t)key[0] << 24 | key[1] << 16 | key[2] << 8 | key[3]);
    EXPECT_EQ(c.rk[tc.words - 1], tc.last);
  }
}

// ---- CTR ----

// SP 800-38A F.5.1 and F.5.5 (CTR-AES128 and CTR-AES256 encryption).
const char *kCtrPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char *kCtrIv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

struct CtrCase {
  const char *name, *key, *ct;
};

const CtrCase kCtrCases[] = {
    {"CTR-AES128", "2b7e151628aed2a6abf7158809cf4f3c",
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    {"CTR-AES256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
};

TEST_P(AesCtr, Sp80038aVectorsAndSymmetry) {
  for (const CtrCase &tc : kCtrCases) {
    SCOPED_TRACE(tc.name);
    std::vector<uint8_t> key = unhex(tc.key), iv = unhex(kCtrIv), buf = unhex(kCtrPlain);
    qm_aesctr_ctx enc, dec;
    qm_aesctr_init(&enc, key.data(), (int32_t)key.size() * 8, iv.data());
    qm_aesctr_xor(&enc, buf.data(), buf.size());
    EXPECT_EQ(hex(buf), tc.ct);
    qm_aesctr_init(&dec, key.data(), (int32_t)key.size() * 8, iv.data());
    qm_aesctr_xor(&dec, buf.data(), buf.size());
    EXPECT_EQ(hex(buf), kCtrPlain);
  }
}

// A packet is decrypted in pieces (first block for the length, the rest later):
// the key stream must line up as if one call had done it.
TEST_P(AesCtr, PiecesLineUpWithOneCall) {
  std::vector<uint8_t> key = unhex(kCtrCases[0].key), iv = unhex(kCtrIv);
  std::vector<uint8_t> whole(40), pieces(40);
  for (int i = 0; i < 40; i++)
    whole[i] = pieces[i] = (uint8_t)(i * 7 + 1);
  qm_aesctr_ctx a, b;
  qm_aesctr_init(&a, key.data(), 128, iv.data());
  qm_aesctr_init(&b, key.data(), 128, iv.data());
  qm_aesctr_xor(&a, whole.data(), 40);
  const int sizes[] = {16, 1, 7, 16};
  size_t off = 0;
  for (int n : sizes) {
    qm_aesctr_xor(&b, pieces.data() + off, (uint64_t)n);
    off += (size_t)n;
  }
  ASSERT_EQ(off, 40u);
  EXPECT_EQ(hex(whole), hex(pieces));
  EXPECT_EQ(a.ks_pos, 8);
  EXPECT_EQ(b.ks_pos, 8);
  EXPECT_EQ(hex(a.ctr_block, 16), hex(b.ctr_block, 16));
  // A zero-length call changes nothing.
  qm_aesctr_xor(&b, nullptr, 0);
  EXPECT_EQ(b.ks_pos, 8);
}

// Reference key stream built from single-block encryptions of counter blocks
// that the test increments itself.
std::vector<uint8_t> ctr_reference(const std::vector<uint8_t> &key, std::vector<uint8_t> ctr,
                                   size_t n) {
  qm_aes_ctx a;
  qm_aes_setkey(&a, key.data(), (int32_t)key.size() * 8);
  std::vector<uint8_t> ks;
  while (ks.size() < n) {
    uint8_t b[16];
    qm_aes_encrypt(&a, ctr.data(), b);
    ks.insert(ks.end(), b, b + 16);
    for (int i = 15; i >= 0 && ++ctr[i] == 0; i--) {}
  }
  ks.resize(n);
  return ks;
}

// Bulk code runs several blocks per step: calls split at odd places, across
// step edges and across a carry out of the low 64 counter bits, must give the
// bytes and the state of one call.
TEST_P(AesCtr, OddSplitsMatchOneCallAndCounterBlocks) {
  const size_t total = 1000;
  // The low 64 bits wrap after five blocks, inside the first eight-block step.
  std::vector<uint8_t> iv = unhex("0123456789abcdeffffffffffffffffb");
  std::vector<std::vector<size_t>> splits = {
      {total}, {1, 15, 16, 17, 127, 128, 129, 300}, {7}, {64, 63, 65, 200, 3}, {16}, {130, 1}};
  for (int bits : {128, 256}) {
    std::vector<uint8_t> key(bits / 8);
    for (size_t i = 0; i < key.size(); i++)
      key[i] = (uint8_t)(i * 29 + bits);
    std::vector<uint8_t> want = ctr_reference(key, iv, total);
    qm_aesctr_ctx one;
    qm_aesctr_init(&one, key.data(), bits, iv.data());
    std::vector<uint8_t> whole(total, 0);
    qm_aesctr_xor(&one, whole.data(), total);
    ASSERT_EQ(hex(whole), hex(want)) << bits;
    for (const auto &sizes : splits) {
      SCOPED_TRACE(std::to_string(bits) + " bits, first piece " + std::to_string(sizes[0]));
      qm_aesctr_ctx c;
      qm_aesctr_init(&c, key.data(), bits, iv.data());
      std::vector<uint8_t> buf(total, 0);
      // The last size repeats until the buffer is used up.
      size_t off = 0;
      for (size_t k = 0; off < total; k++) {
        size_t n = std::min(sizes[std::min(k, sizes.size() - 1)], total - off);
        qm_aesctr_xor(&c, buf.data() + off, n);
        off += n;
      }
      EXPECT_EQ(hex(buf), hex(want));
      EXPECT_EQ(c.ks_pos, one.ks_pos);
      EXPECT_EQ(hex(c.ctr_block, 16), hex(one.ctr_block, 16));
      EXPECT_EQ(hex(c.ks, 16), hex(one.ks, 16));
    }
  }
}

struct CarryCase {
  const char *iv, *next, *stream;  // stream: 32 key-stream bytes from this iv
};

// Key 000102...0f; key streams from an independent AES-CTR implementation.
const CarryCase kCarryCases[] = {
    {"00ffffffffffffffffffffffffffffff", "01000000000000000000000000000000",
     "a91f140e264a6ca8f410198063281e34e37cd363dd7c87a09aff0e3e60e09c82"},
    {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000",
     "3c441f32ce07822364d7a2990e50bb13c6a13b37878f5b826f4f8162a1c8d879"},
};

TEST_P(AesCtr, CounterCarriesAcrossBytes) {
  std::vector<uint8_t> key = unhex(kBlockCases[0].key);
  for (const CarryCase &tc : kCarryCases) {
    SCOPED_TRACE(tc.iv);
    std::vector<uint8_t> iv = unhex(tc.iv);
    qm_aesctr_ctx c;
    qm_aesctr_init(&c, key.data(), 128, iv.data());
    uint8_t buf[32] = {0};
    qm_aesctr_xor(&c, buf, 16);
    EXPECT_EQ(hex(c.ctr_block, 16), tc.next);
    qm_aesctr_xor(&c, buf + 16, 16);
    EXPECT_EQ(hex(buf, 32), tc.stream);
  }
}

// ---- GCM ----

struct GcmVec {
  std::vector<uint8_t> key, iv, aad, msg, ct, tag;
};

// Reference test case 3: AES-128, 96-bit IV, 64-byte message, no associated data.
GcmVec gcm_case3() {
  return {unhex("feffe9928665731c6d6a8f9467308308"),
          unhex("cafebabefacedbaddecaf888"),
          {},
          unhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255"),
          unhex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
                "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"),
          unhex("4d5c2af327cd64a62cf35abd2ba6fab4")};
}

qm_gcm_ctx gcm_ctx(const GcmVec &v) {
  qm_gcm_ctx c;
  qm_gcm_init(&c, v.key.data(), (int32_t)v.key.size() * 8, v.iv.data());
  return c;
}

TEST_P(AesGcm, ReferenceCase3SealsAndOpens) {
  GcmVec v = gcm_case3();
  qm_gcm_ctx s = gcm_ctx(v), o = gcm_ctx(v);
  std::vector<uint8_t> buf = v.msg;
  uint8_t tag[16];
  qm_gcm_seal(&s, nullptr, 0, buf.data(), buf.size(), tag);
  EXPECT_EQ(hex(buf), hex(v.ct));
  EXPECT_EQ(hex(tag, 16), hex(v.tag));
  ASSERT_EQ(qm_gcm_open(&o, nullptr, 0, buf.data(), buf.size(), tag), 0);
  EXPECT_EQ(hex(buf), hex(v.msg));
  EXPECT_EQ(hex(s.nonce, 12), hex(o.nonce, 12));
}

// With nothing to hash the length block is zero, so the tag is AES(nonce || 1).
TEST_P(AesGcm, EmptyMessageTagIsEncryptedFirstCounter) {
  GcmVec v = gcm_case3();
  qm_gcm_ctx c = gcm_ctx(v);
  uint8_t j0[16], want[16], tag[16];
  memcpy(j0, v.iv.data(), 12);
  j0[12] = j0[13] = j0[14] = 0;
  j0[15] = 1;
  qm_aes_encrypt(&c.aes, j0, want);
  qm_gcm_seal(&c, nullptr, 0, nullptr, 0, tag);
  EXPECT_EQ(hex(tag, 16), hex(want, 16));
}

// The packet shape: 4 bytes of length as associated data, 36 bytes of body,
// so both inputs end in a partial block.
TEST_P(AesGcm, PartialBlocksRoundTripOnFreshContext) {
  GcmVec v = gcm_case3();
  std::vector<uint8_t> key256 = unhex(kBlockCases[1].key);
  for (int bits : {128, 256}) {
    SCOPED_TRACE(bits);
    const uint8_t *key = bits == 128 ? v.key.data() : key256.data();
    qm_gcm_ctx s, o;
    qm_gcm_init(&s, key, bits, v.iv.data());
    qm_gcm_init(&o, key, bits, v.iv.data());
    uint8_t aad[4] = {0, 0, 0, 36};
    std::vector<uint8_t> plain(36), buf;
    for (int i = 0; i < 36; i++)
      plain[i] = (uint8_t)(i + 100);
    buf = plain;
    uint8_t tag[16];
    qm_gcm_seal(&s, aad, 4, buf.data(), buf.size(), tag);
    EXPECT_NE(hex(buf), hex(plain));
    ASSERT_EQ(qm_gcm_open(&o, aad, 4, buf.data(), buf.size(), tag), 0);
    EXPECT_EQ(hex(buf), hex(plain));
  }
}

TEST_P(AesGcm, IvBytesAfterTwelfthAreIgnored) {
  GcmVec v = gcm_case3();
  std::vector<uint8_t> long_iv = v.iv;
  long_iv.insert(long_iv.end(), {0xde, 0xad, 0xbe, 0xef});
  qm_gcm_ctx c;
  qm_gcm_init(&c, v.key.data(), 128, long_iv.data());
  std::vector<uint8_t> buf = v.msg;
  uint8_t tag[16];
  qm_gcm_seal(&c, nullptr, 0, buf.data(), buf.size(), tag);
  EXPECT_EQ(hex(buf), hex(v.ct));
  EXPECT_EQ(hex(tag, 16), hex(v.tag));
}

// A forged packet must leave no trace: same buffer, same nonce, and the
// genuine packet still opens afterwards.
TEST_P(AesGcm, AnyFlippedTagBitFailsWithoutSideEffects) {
  GcmVec v = gcm_case3();
  uint8_t aad[4] = {0, 0, 0, 64};
  qm_gcm_ctx s = gcm_ctx(v), o = gcm_ctx(v);
  std::vector<uint8_t> ct = v.msg;
  uint8_t tag[16];
  qm_gcm_seal(&s, aad, 4, ct.data(), ct.size(), tag);
  for (int bit = 0; bit < 128; bit++) {
    SCOPED_TRACE(bit);
    uint8_t bad[16];
    memcpy(bad, tag, 16);
    bad[bit / 8] ^= (uint8_t)(1u << (bit % 8));
    std::vector<uint8_t> buf = ct;
    qm_gcm_ctx before = o;
    ASSERT_EQ(qm_gcm_open(&o, aad, 4, buf.data(), buf.size(), bad), -1);
    EXPECT_EQ(hex(buf), hex(ct));
    EXPECT_EQ(memcmp(&before, &o, sizeof o), 0);
  }
  ASSERT_EQ(qm_gcm_open(&o, aad, 4, ct.data(), ct.size(), tag), 0);
  EXPECT_EQ(hex(ct), hex(v.msg));
}

TEST_P(AesGcm, NonceAdvancesPerPacketAndCarries) {
  GcmVec v = gcm_case3();
  v.iv = unhex("0102030400000000000000fe");
  qm_gcm_ctx s = gcm_ctx(v), o = gcm_ctx(v);
  uint8_t tag[16];
  uint8_t buf[8] = {0};
  qm_gcm_seal(&s, nullptr, 0, buf, sizeof buf, tag);
  EXPECT_EQ(hex(s.nonce, 12), "0102030400000000000000ff");
  ASSERT_EQ(qm_gcm_open(&o, nullptr, 0, buf, sizeof buf, tag), 0);
  EXPECT_EQ(hex(o.nonce, 12), "0102030400000000000000ff");
  for (int i = 1; i < 256; i++)
    qm_gcm_seal(&s, nullptr, 0, buf, sizeof buf, tag);
  // 256 seals from ...00fe: the last byte wrapped once, the byte before advanced by one.
  EXPECT_EQ(hex(s.nonce, 12), "0102030400000000000001fe");

  // A carry out of the counter is dropped; the fixed bytes never change.
  v.iv = unhex("01020304ffffffffffffffff");
  qm_gcm_ctx w = gcm_ctx(v);
  qm_gcm_seal(&w, nullptr, 0, buf, sizeof buf, tag);
  EXPECT_EQ(hex(w.nonce, 12), "010203040000000000000000");
}

// Each packet uses its own nonce: the same plaintext seals differently.
TEST_P(AesGcm, SuccessivePacketsUseSuccessiveNonces) {
  GcmVec v = gcm_case3();
  qm_gcm_ctx s = gcm_ctx(v), o = gcm_ctx(v);
  std::vector<uint8_t> p1 = v.msg, p2 = v.msg;
  uint8_t t1[16], t2[16];
  qm_gcm_seal(&s, nullptr, 0, p1.data(), p1.size(), t1);
  qm_gcm_seal(&s, nullptr, 0, p2.data(), p2.size(), t2);
  EXPECT_NE(hex(p1), hex(p2));
  // Out of order fails: the receiver expects the first nonce.
  std::vector<uint8_t> b2 = p2;
  EXPECT_EQ(qm_gcm_open(&o, nullptr, 0, b2.data(), b2.size(), t2), -1);
  ASSERT_EQ(qm_gcm_open(&o, nullptr, 0, p1.data(), p1.size(), t1), 0);
  ASSERT_EQ(qm_gcm_open(&o, nullptr, 0, p2.data(), p2.size(), t2), 0);
  EXPECT_EQ(hex(p1), hex(v.msg));
  EXPECT_EQ(hex(p2), hex(v.msg));
}

TEST_P(AesGcm, Wycheproof) {
  const char *rel = "testvectors/wycheproof/aes_gcm_test.json";
  TU_REQUIRE_SHARED(rel);
  nlohmann::json doc = tu::load_json(rel);
  ASSERT_TRUE(doc.is_object()) << "cannot parse " << rel;
  int valid = 0, invalid = 0;
  for (const auto &g : doc["testGroups"]) {
    int key_bits = g["keySize"], iv_bits = g["ivSize"], tag_bits = g["tagSize"];
    if (iv_bits != 96 || (key_bits != 128 && key_bits != 256) || tag_bits != 128)
      continue;
    for (const auto &t : g["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string((int)t["tcId"]));
      GcmVec v{unhex(t["key"]), unhex(t["iv"]), unhex(t["aad"]),
               unhex(t["msg"]), unhex(t["ct"]), unhex(t["tag"])};
      ASSERT_EQ(v.iv.size(), 12u);
      ASSERT_EQ(v.tag.size(), 16u);
      if (t["result"] == "valid") {
        qm_gcm_ctx s = gcm_ctx(v), o = gcm_ctx(v);
        std::vector<uint8_t> buf = v.msg;
        uint8_t tag[16];
        qm_gcm_seal(&s, v.aad.data(), v.aad.size(), buf.data(), buf.size(), tag);
        EXPECT_EQ(hex(buf), hex(v.ct));
        EXPECT_EQ(hex(tag, 16), hex(v.tag));
        buf = v.ct;
        EXPECT_EQ(qm_gcm_open(&o, v.aad.data(), v.aad.size(), buf.data(), buf.size(), v.tag.data()),
                  0);
        EXPECT_EQ(hex(buf), hex(v.msg));
        valid++;
      } else {
        qm_gcm_ctx o = gcm_ctx(v);
        std::vector<uint8_t> buf = v.ct;
        EXPECT_EQ(qm_gcm_open(&o, v.aad.data(), v.aad.size(), buf.data(), buf.size(), v.tag.data()),
                  -1);
        EXPECT_EQ(hex(buf), hex(v.ct));
        EXPECT_EQ(hex(o.nonce, 12), hex(v.iv));
        invalid++;
      }
    }
  }
  EXPECT_GT(valid, 0) << "no usable valid vectors in " << rel;
  EXPECT_GT(invalid, 0) << "no usable invalid vectors in " << rel;
}

// ---- both paths side by side ----

// A deterministic stream of test bytes.
std::vector<uint8_t> test_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    v[i] = (uint8_t)(seed >> 16);
  }
  return v;
}

struct PathsFixture : ::testing::Test {
  void TearDown() override { qm_crypto_limit(~0u); }
};
using AesPaths = PathsFixture;

// Contexts must be interchangeable: a key set up on one path is used by another.
TEST_F(AesPaths, KeySetupGivesTheSameContext) {
  std::vector<uint32_t> paths = tu::crypto_paths();
  if (paths.size() < 2)
    GTEST_SKIP() << "only the portable path exists on this processor";
  for (int bits : {128, 256}) {
    for (uint32_t seed = 1; seed <= 20; seed++) {
      std::vector<uint8_t> key = test_bytes(32, seed * 7 + (uint32_t)bits);
      qm_gcm_ctx ref;
      memset(&ref, 0, sizeof ref);
      qm_crypto_limit(0);
      qm_gcm_init(&ref, key.data(), bits, test_bytes(12, seed).data());
      for (uint32_t mask : paths) {
        qm_crypto_limit(mask);
        qm_gcm_ctx c;
        memset(&c, 0, sizeof c);
        qm_gcm_init(&c, key.data(), bits, test_bytes(12, seed).data());
        ASSERT_EQ(memcmp(&c, &ref, sizeof c), 0)
            << qm_crypto_path_names() << ", " << bits << " bits, seed " << seed;
      }
    }
  }
}

// Every length from 0 to 300 (all mixes of 8-block steps, whole blocks and a
// partial block) and some longer ones (several steps of the one-pass rows),
// with associated data of several lengths: same ciphertext, tag and GHASH on
// every path, and each path opens what another sealed.
TEST_F(AesPaths, GcmAndGhashAgreeAtEveryLength) {
  std::vector<uint32_t> paths = tu::crypto_paths();
  if (paths.size() < 2)
    GTEST_SKIP() << "only the portable path exists on this processor";
  std::vector<size_t> lens;
  for (size_t len = 0; len <= 300; len++)
    lens.push_back(len);
  for (size_t len : {383, 384, 385, 511, 1041, 4096, 16384 + 5})
    lens.push_back(len);
  std::vector<uint8_t> key = test_bytes(32, 99), iv = test_bytes(12, 5);
  for (int bits : {128, 256}) {
    for (size_t aadlen : {0, 4, 13, 16, 33, 130}) {
      std::vector<uint8_t> aad = test_bytes(aadlen, (uint32_t)aadlen + 1);
      for (size_t len : lens) {
        std::vector<uint8_t> msg = test_bytes(len, (uint32_t)len + 1000);
        std::string want;
        for (size_t i = paths.size(); i-- > 0;) {  // the portable path first
          qm_crypto_limit(paths[i]);
          qm_gcm_ctx c;
          qm_gcm_init(&c, key.data(), bits, iv.data());
          uint64_t gh[2] = {0, 0};
          ghash_blocks(&c, &gh[0], &gh[1], msg.data(), len);
          std::vector<uint8_t> out = msg;
          uint8_t tag[16];
          qm_gcm_seal(&c, aad.data(), aadlen, out.data(), len, tag);
          std::string got = hex(out) + "/" + hex(tag, 16) + "/" + std::to_string(gh[0]) + "," +
                            std::to_string(gh[1]);
          if (want.empty())
            want = got;
          ASSERT_EQ(got, want) << qm_crypto_path_names() << ", " << bits << " bits, aad "
                               << aadlen << ", len " << len;
          // The next path (and the portable one after the best) opens it.
          qm_crypto_limit(paths[(i + 1) % paths.size()]);
          qm_gcm_ctx o;
          qm_gcm_init(&o, key.data(), bits, iv.data());
          ASSERT_EQ(qm_gcm_open(&o, aad.data(), aadlen, out.data(), len, tag), 0)
              << qm_crypto_path_names() << ", len " << len;
          ASSERT_EQ(hex(out), hex(msg)) << qm_crypto_path_names() << ", len " << len;
        }
      }
    }
  }
}

// CTR near the end of the 128-bit counter: the wrap to zero lines up on every path.
TEST_F(AesPaths, CtrAgreesAcrossCounterWrap) {
  std::vector<uint8_t> key = test_bytes(16, 3);
  std::vector<uint8_t> iv = unhex("fffffffffffffffffffffffffffffffa");
  for (uint32_t mask : tu::crypto_paths()) {
    qm_crypto_limit(mask);
    qm_aesctr_ctx c;
    qm_aesctr_init(&c, key.data(), 128, iv.data());
    std::vector<uint8_t> buf(16 * 20, 0), ref(16 * 20, 0);
    qm_aesctr_xor(&c, buf.data(), buf.size());
    EXPECT_EQ(hex(c.ctr_block, 16), "0000000000000000000000000000000e") << qm_crypto_path_names();
    // Block j is AES(iv + j), the counter wrapping past all ones.
    qm_aes_ctx k;
    qm_aes_setkey(&k, key.data(), 128);
    uint8_t cb[16];
    memcpy(cb, iv.data(), 16);
    for (int j = 0; j < 20; j++) {
      qm_aes_encrypt(&k, cb, ref.data() + 16 * j);
      for (int b = 15; b >= 0 && ++cb[b] == 0; b--) {
      }
    }
    EXPECT_EQ(hex(buf), hex(ref)) << qm_crypto_path_names();
  }
}

}  // namespace
