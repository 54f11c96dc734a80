// The Armv8 instruction-set paths (AES, CTR, GCTR, PMULL GHASH, SHA-256):
// published vectors, and agreement with the portable code on random inputs of
// many lengths and alignments. Built for aarch64 only; the tests skip where the
// processor lacks an extension (scripts/test-aarch64.sh runs them on an
// emulated processor that has them all and says so in the environment).
#include <gtest/gtest.h>
#include <sys/auxv.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "crypto/aes_arm.h"
#include "crypto/cpu.h"
#include "crypto/cpu_arm.h"
#include "crypto/sha256.h"
#include "crypto/sha256_arm.h"
#include "testutil.h"

using tu::hex;
using tu::unhex;

namespace {

typedef std::vector<uint8_t> bytes;

// A linear congruential generator that is fully determined by seed, so the seed in a failure trace
// is enough to rebuild the input. Bits 16 to 23 of the state are taken because the low bits of
// such a generator repeat after very short periods. The unsigned multiplication wraps by
// definition, and n of 0 gives an empty vector.
bytes test_bytes(size_t n, uint32_t seed) {
  bytes v(n);
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    v[i] = (uint8_t)(seed >> 16);
  }
  return v;
}

// Packs eight generated bytes with the first one on top: bytes 01 02 03 04 05 06 07 08 would give
// 0x0102030405060708.
uint64_t test_u64(uint32_t seed) {
  bytes b = test_bytes(8, seed);
  uint64_t v = 0;
  for (uint8_t x : b)
    v = v << 8 | x;
  return v;
}

// A buffer whose data starts off bytes past an allocation, so loads and stores
// meet every alignment.
struct ubuf {
  bytes store;
  size_t off;
  // The allocation is off bytes of lead-in, the data, then one guard byte, all prefilled with
  // 0xa5. With 16 bytes of data and off 5 that makes 22 bytes: data at 5 to 20, guard at 21. The
  // emptiness test keeps a possibly null data() of an empty vector out of memcpy.
  ubuf(const bytes &v, size_t o) : store(v.size() + o + 1, 0xa5), off(o) {
    if (!v.empty())
      memcpy(store.data() + off, v.data(), v.size());
  }
  uint8_t *p() { return store.data() + off; }
  // Returns a copy, so a later call on p() does not change what was taken. n must not exceed the
  // data length, or the guard byte is read as data.
  bytes get(size_t n) const {
    return bytes(store.begin() + (long)off, store.begin() + (long)(off + n));
  }
  // The byte after the data: nothing may write past the end.
  uint8_t guard(size_t n) const { return store[off + n]; }
};

// Every suite compares against the portable code, so the library's own
// functions are held on that path whatever the selection does.
class ArmPath : public ::testing::Test {
 protected:
  // Only the qm_ and other library functions follow this switch. The aesarm_, pmull_ and
  // sha256arm_ functions are called directly by the tests and so still run the Armv8 code.
  void SetUp() override { qm_crypto_force_portable(1); }
  // Passing 0 selects whatever the processor offers, even where the environment had asked for the
  // portable paths, so the environment's choice does not come back once one of these tests has
  // finished.
  void TearDown() override { qm_crypto_force_portable(0); }
  // Skips unless the processor has every extension in want.
  bool lacks(uint32_t want) { return (qm_cpu_detected() & want) != want; }
};

// This has to be a macro used directly in the test body, since GTEST_SKIP returns from the
// function it stands in. lacks() asks qm_cpu_detected() and not qm_cpu_features(), because the
// latter reads 0 while SetUp holds the portable switch and every test would then be skipped.
#define NEED(bits)                                                    \
  do {                                                                \
    if (lacks(bits))                                                  \
      GTEST_SKIP() << "the processor lacks the extension (AT_HWCAP)"; \
  } while (0)

class AesArm : public ArmPath {};
class AesArmCtr : public ArmPath {};
class AesArmGcm : public ArmPath {};
class GhashArm : public ArmPath {};
class Sha256Arm : public ArmPath {};

// ---- feature detection ----

TEST(CpuArm, SelectMapsHwcapBitsAndHonoursTheSwitch) {
  // The selection depends only on the two arguments, so each combination can be checked on any
  // aarch64 machine whatever it supports. A null env stands for an unset variable, which the table
  // keeps apart from the empty string.
  struct Case {
    uint64_t hwcap;
    const char *env;
    uint32_t want;
  } cases[] = {
      {0, nullptr, 0},
      {HWCAP_AES, nullptr, QM_CPU_ARM_AES},
      {HWCAP_PMULL, nullptr, QM_CPU_ARM_PMULL},
      {HWCAP_SHA2, nullptr, QM_CPU_ARM_SHA2},
      {HWCAP_AES | HWCAP_PMULL | HWCAP_SHA2, nullptr,
       QM_CPU_ARM_AES | QM_CPU_ARM_PMULL | QM_CPU_ARM_SHA2},
      // Other bits (FP, ASIMD, SHA1, ...) mean nothing here.
      {~(uint64_t)(HWCAP_AES | HWCAP_PMULL | HWCAP_SHA2), nullptr, 0},
      {HWCAP_AES | HWCAP_PMULL | HWCAP_SHA2, "1", 0},
      // Only "1" forces the portable paths, as on x86-64.
      {HWCAP_AES | HWCAP_PMULL | HWCAP_SHA2, "0",
       QM_CPU_ARM_AES | QM_CPU_ARM_PMULL | QM_CPU_ARM_SHA2},
      {HWCAP_AES, "", QM_CPU_ARM_AES},
      {HWCAP_AES, "11", QM_CPU_ARM_AES},
  };
  for (const Case &c : cases)
    EXPECT_EQ(qm_cpu_arm_select(c.hwcap, c.env), c.want)
        << "hwcap " << std::hex << c.hwcap << " env " << (c.env ? c.env : "(unset)");
}

// Has to run before any ArmPath test when QUELMO_PORTABLE_CRYPTO is 1: their TearDown overrides
// the environment, and features would then equal the detected set instead of 0. By default
// googletest keeps the order of definition, which puts this suite first.
TEST(CpuArm, DetectsThisProcessor) {
  uint32_t all = QM_CPU_ARM_AES | QM_CPU_ARM_PMULL | QM_CPU_ARM_SHA2;
  const char *expect = getenv("QUELMO_ARM_CRYPTO_EXPECTED");
  // Without this promise a processor lacking the extensions merely skips the suites below. With
  // it, failed detection becomes a test failure, so an emulated run cannot pass by skipping
  // everything.
  if (expect != nullptr && strcmp(expect, "1") == 0) {
    EXPECT_EQ(qm_cpu_detected(), all)
        << "the test run promised a processor with AES, PMULL and SHA-256";
  }
  const char *env = getenv("QUELMO_PORTABLE_CRYPTO");
  bool portable = env != nullptr && strcmp(env, "1") == 0;
  EXPECT_EQ(qm_cpu_features(), portable ? 0u : qm_cpu_detected());
}

// ---- AES block and key schedule ----

// The schedule must be the portable one word for word: contexts move between paths.
void expect_same_schedule(const qm_aes_ctx &arm, const qm_aes_ctx &ref) {
  // The round count is compared first because it sets how much of rk is meaningful: 10 rounds give
  // 44 words or 176 bytes, 14 rounds give 60 words or 240 bytes. A failed ASSERT leaves only this
  // helper, and the calling test carries on.
  ASSERT_EQ(arm.rounds, ref.rounds);
  int words = 4 * (ref.rounds + 1);
  EXPECT_EQ(hex((const uint8_t *)arm.rk, 4 * (size_t)words),
            hex((const uint8_t *)ref.rk, 4 * (size_t)words));
}

TEST_F(AesArm, Fips197Examples) {
  NEED(QM_CPU_ARM_AES);
  struct Case {
    const char *name, *key, *ct;
  } cases[] = {
      {"C.1 AES-128", "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"C.2 AES-192", "000102030405060708090a0b0c0d0e0f1011121314151617",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"C.3 AES-256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
      // Appendix A.1's key: its last round key is d014f9a8c9ee2589e13f0cc8b6630ca6.
      {"A.1 AES-128", "2b7e151628aed2a6abf7158809cf4f3c", "3925841d02dc09fbdc118597196a0b32"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bytes key = unhex(c.key);
    // The plaintext is chosen by the row's name, so a row renamed to or from the "A.1" prefix
    // would be encrypted from the wrong input and miss its ciphertext.
    bytes pt = unhex(std::string(c.name).rfind("A.1", 0) == 0 ? "3243f6a8885a308d313198a2e0370734"
                                                              : "00112233445566778899aabbccddeeff");
    qm_aes_ctx a, r;
    aesarm_setkey(&a, key.data(), (int32_t)key.size() * 8);
    qm_aes_setkey(&r, key.data(), (int32_t)key.size() * 8);
    expect_same_schedule(a, r);
    uint8_t out[16];
    aesarm_encrypt(&a, pt.data(), out);
    EXPECT_EQ(hex(out, 16), c.ct);
    // The first key byte tells the A.1 key from the C.1 key, which is also 16 bytes long but
    // starts with 00. With 10 rounds the last round key is words 40 to 43. Each word holds its
    // first byte on top, so 0xd014f9a8 is written out as d0 14 f9 a8.
    if (key.size() == 16 && key[0] == 0x2b) {
      uint8_t last[16];
      for (int i = 0; i < 4; i++)
        for (int b = 0; b < 4; b++)
          last[4 * i + b] = (uint8_t)(a.rk[40 + i] >> (24 - 8 * b));
      EXPECT_EQ(hex(last, 16), "d014f9a8c9ee2589e13f0cc8b6630ca6");
    }
  }
}

// The 48 seeds take the input through each of the 16 offsets three times for every key size. Seeds
// 0 and 1 replace the random key with all zero and all one bits.
TEST_F(AesArm, MatchesPortableOnRandomKeysAndBlocks) {
  NEED(QM_CPU_ARM_AES);
  for (int bits : {128, 192, 256}) {
    for (uint32_t s = 0; s < 48; s++) {
      SCOPED_TRACE(std::to_string(bits) + " bits, seed " + std::to_string(s));
      bytes key = test_bytes((size_t)bits / 8, s * 7 + (uint32_t)bits);
      // Keys with runs of equal or extreme bytes besides random ones.
      if (s == 0)
        key.assign(key.size(), 0x00);
      if (s == 1)
        key.assign(key.size(), 0xff);
      qm_aes_ctx a, r;
      aesarm_setkey(&a, key.data(), bits);
      qm_aes_setkey(&r, key.data(), bits);
      expect_same_schedule(a, r);
      size_t off = s % 16;
      // Input and output get different offsets, so code that relies on both sharing an alignment
      // is caught: seed 12 reads at offset 12 and writes at (12 + 5) % 16 = 1.
      ubuf in(test_bytes(16, s + 1000), off), out(bytes(16, 0), (off + 5) % 16);
      uint8_t want[16];
      // The expected block is taken before the in-place call further down, which overwrites the
      // input that both implementations read.
      qm_aes_encrypt(&r, in.p(), want);
      aesarm_encrypt(&a, in.p(), out.p());
      EXPECT_EQ(hex(out.get(16)), hex(want, 16));
      // In place.
      aesarm_encrypt(&a, in.p(), in.p());
      EXPECT_EQ(hex(in.get(16)), hex(want, 16));
    }
  }
}

// ---- CTR ----

TEST_F(AesArmCtr, Sp80038aVectors) {
  NEED(QM_CPU_ARM_AES);
  struct Case {
    const char *name, *key, *ct;
  } cases[] = {
      {"F.5.1 CTR-AES128", "2b7e151628aed2a6abf7158809cf4f3c",
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"F.5.5 CTR-AES256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bytes key = unhex(c.key);
    bytes buf = unhex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    bytes ctr = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    qm_aes_ctx a;
    aesarm_setkey(&a, key.data(), (int32_t)key.size() * 8);
    // The last argument counts blocks, not bytes: 4 covers the 64 bytes of buf, which are
    // encrypted in place.
    aesarm_ctr_blocks(&a, ctr.data(), buf.data(), 4);
    EXPECT_EQ(hex(buf), c.ct);
    // The call must leave the counter at the next unused value. Four blocks from ...fdfeff give
    // ...fdff03, since 0xfeff + 4 = 0xff03, which also shows a carry between bytes.
    EXPECT_EQ(hex(ctr), "f0f1f2f3f4f5f6f7f8f9fafbfcfdff03");
  }
}

// Starting counters that stress the 128-bit addition: random, the low half
// about to wrap (carry into the high half), the whole counter about to wrap
// (carry dropped), a carry inside the low half only, and zero.
const char *kCtrStarts[] = {
    nullptr,  // random
    "0123456789abcdeffffffffffffffffa",
    "fffffffffffffffffffffffffffffffd",
    "00000000000000000000000000fffff9",
    "00000000000000000000000000000000",
};

TEST_F(AesArmCtr, MatchesPortableForEveryBlockCountAndStart) {
  NEED(QM_CPU_ARM_AES);
  for (int bits : {128, 256}) {
    for (size_t si = 0; si < sizeof kCtrStarts / sizeof *kCtrStarts; si++) {
      // Zero blocks must leave both data and counter untouched. Going up to 40 one at a time meets
      // every remainder that a loop over several blocks at once can leave behind.
      for (uint64_t nb = 0; nb <= 40; nb++) {
        // nb stays below 100, so no two combinations of key size, start and block count share this
        // seed.
        uint32_t seed = (uint32_t)(bits * 1000 + si * 100 + nb);
        SCOPED_TRACE(std::to_string(bits) + " bits, start " + std::to_string(si) + ", " +
                     std::to_string(nb) + " blocks");
        bytes key = test_bytes((size_t)bits / 8, seed);
        // The block count decides whether a fixed start reaches its carry. From ...fffa six blocks
        // use up the low half and the seventh needs the high half raised to 0123456789abcdf0. From
        // ...fffd the fourth block is numbered zero, and from ...00fffff9 the eighth is numbered
        // ...01000000.
        bytes iv = kCtrStarts[si] ? unhex(kCtrStarts[si]) : test_bytes(16, seed + 1);
        bytes data = test_bytes(16 * nb, seed + 2);
        qm_aesctr_ctx ref;
        qm_aesctr_init(&ref, key.data(), bits, iv.data());
        // data itself stays unencrypted, because the single call and the split run below each
        // start from it.
        bytes want = data;
        qm_aesctr_xor(&ref, want.data(), want.size());

        qm_aes_ctx a;
        aesarm_setkey(&a, key.data(), bits);
        ubuf buf(data, nb % 4);
        bytes ctr = iv;
        aesarm_ctr_blocks(&a, ctr.data(), buf.p(), nb);
        EXPECT_EQ(hex(buf.get(data.size())), hex(want));
        EXPECT_EQ(buf.guard(data.size()), 0xa5);
        // For whole blocks the portable context also ends on the next unused counter, so the two
        // can be compared directly and a stream could pass from one path to the other.
        EXPECT_EQ(hex(ctr), hex(ref.ctr_block, 16));

        // Split in two calls, the counter carries over as if one call had run.
        if (nb >= 2) {
          bytes ctr2 = iv, two = data;
          // Picks an uneven split that leaves both parts non-empty. For nb 40 it is 23 and 17, and
          // for nb 7 it is 6 and 1. For nb 6 the sum 3 + 3 is not below 6, so it falls back to 1
          // and 5.
          uint64_t first = nb / 2 + 3 < nb ? nb / 2 + 3 : 1;
          aesarm_ctr_blocks(&a, ctr2.data(), two.data(), first);
          aesarm_ctr_blocks(&a, ctr2.data(), two.data() + 16 * first, nb - first);
          EXPECT_EQ(hex(two), hex(want));
          EXPECT_EQ(hex(ctr2), hex(ctr));
        }
      }
    }
  }
}

// ---- GCTR ----

TEST_F(AesArmGcm, CryptMatchesPortableForEveryLength) {
  NEED(QM_CPU_ARM_AES);
  for (uint64_t len = 0; len <= 600; len++) {
    SCOPED_TRACE(std::to_string(len) + " bytes");
    uint32_t seed = (uint32_t)len * 3 + 11;
    // The key size alternates with the length, so odd lengths run with 256 bits and even ones with
    // 128. Both sizes thereby meet whole and partial final blocks.
    int bits = len % 2 ? 256 : 128;
    bytes key = test_bytes((size_t)bits / 8, seed), iv = test_bytes(12, seed + 1);
    bytes data = test_bytes(len, seed + 2);
    qm_gcm_ctx c;
    qm_gcm_init(&c, key.data(), bits, iv.data());
    bytes want = data;
    gcm_crypt(&c, want.data(), want.size());
    qm_aes_ctx a;
    aesarm_setkey(&a, key.data(), bits);
    ubuf buf(data, len % 5);
    // Data starts at counter 2 because GCM with a 12-byte nonce keeps counter 1 for masking the
    // tag, as arm_gcm_tag does.
    aesarm_gcm_crypt(&a, c.nonce, 2, buf.p(), len);
    ASSERT_EQ(hex(buf.get(len)), hex(want));
    // A length that is not a multiple of 16 ends in a partial block. Storing a full 16 bytes there
    // would damage the guard. ASSERT stops at the first bad length instead of reporting hundreds.
    ASSERT_EQ(buf.guard(len), 0xa5);
  }
}

// The block counter is 32 bits: past 0xffffffff it restarts at 0 and the
// nonce bytes stay as they are.
TEST_F(AesArmGcm, CounterWrapsAt2To32) {
  NEED(QM_CPU_ARM_AES);
  bytes key = test_bytes(16, 5), nonce = test_bytes(12, 6);
  qm_aes_ctx a, r;
  aesarm_setkey(&a, key.data(), 128);
  qm_aes_setkey(&r, key.data(), 128);
  // The starts place the wrap after 1, 2, 7 and 16 blocks. From 0xfffffff9 the eighth block is the
  // first numbered 0. From 0xfffffff0 only the 300-byte input, 19 blocks long, gets past the wrap.
  for (uint32_t start : {0xffffffffu, 0xfffffffeu, 0xfffffff9u, 0xfffffff0u}) {
    for (uint64_t len : {16u, 17u, 100u, 128u, 129u, 300u}) {
      SCOPED_TRACE(std::to_string(start) + ", " + std::to_string(len) + " bytes");
      bytes data = test_bytes(len, start ^ (uint32_t)len), want = data;
      // The expected text is built from single portable block encryptions, because gcm_crypt takes
      // no starting counter and could not be brought near the wrap here.
      for (uint64_t i = 0; i < len; i += 16) {
        uint8_t cb[16], ks[16];
        memcpy(cb, nonce.data(), 12);
        // Unsigned 32-bit addition gives the wrap by itself: 0xffffffff + 1 is 0. The counter then
        // goes big-endian into bytes 12 to 15, and the nonce is copied afresh for each block, so
        // no carry can reach it.
        uint32_t ctr = start + (uint32_t)(i / 16);
        for (int b = 0; b < 4; b++)
          cb[12 + b] = (uint8_t)(ctr >> (24 - 8 * b));
        qm_aes_encrypt(&r, cb, ks);
        for (uint64_t j = i; j < len && j < i + 16; j++)
          want[j] ^= ks[j - i];
      }
      aesarm_gcm_crypt(&a, nonce.data(), start, data.data(), len);
      EXPECT_EQ(hex(data), hex(want));
    }
  }
}

// ---- GHASH ----

qm_gcm_ctx ghash_ctx(uint64_t h_hi, uint64_t h_lo) {
  qm_gcm_ctx c;
  // ghash_blocks takes a whole GCM context, but these tests choose the subkey themselves. The rest
  // is zeroed so that nothing indeterminate is passed along, and no AES extension is needed.
  memset(&c, 0, sizeof c);
  c.h_hi = h_hi;
  c.h_lo = h_lo;
  return c;
}

TEST_F(GhashArm, MatchesPortableForEveryLength) {
  NEED(QM_CPU_ARM_PMULL);
  for (uint64_t len = 0; len <= 600; len++) {
    SCOPED_TRACE(std::to_string(len) + " bytes");
    uint32_t seed = (uint32_t)len * 5 + 3;
    qm_gcm_ctx c = ghash_ctx(test_u64(seed), test_u64(seed + 1));
    // A random starting accumulator stands for data hashed earlier. Starting from zero would hide
    // code that ignores or overwrites the incoming value.
    uint64_t y_hi = test_u64(seed + 2), y_lo = test_u64(seed + 3);
    ubuf data(test_bytes(len, seed + 4), len % 7);
    // Both functions update the accumulator in place, so each needs its own copy of the start.
    uint64_t w_hi = y_hi, w_lo = y_lo;
    ghash_blocks(&c, &w_hi, &w_lo, data.p(), len);
    pmull_ghash(c.h_hi, c.h_lo, &y_hi, &y_lo, data.p(), len);
    ASSERT_EQ(y_hi, w_hi);
    ASSERT_EQ(y_lo, w_lo);
  }
}

// Subkeys at the edges of the twist (top bit set or clear, the bits the
// reduction folds in) and the field's one and zero.
TEST_F(GhashArm, MatchesPortableForEdgeSubkeys) {
  NEED(QM_CPU_ARM_PMULL);
  const uint64_t keys[][2] = {
      {0, 0},
      {0x8000000000000000ULL, 0},  // the field's one: Y * 1 = Y
      {0, 1},
      {0xffffffffffffffffULL, 0xffffffffffffffffULL},
      {0xc200000000000000ULL, 1},
      {0x7fffffffffffffffULL, 0xffffffffffffffffULL},
      {1, 0x8000000000000000ULL},
  };
  for (const auto &k : keys) {
    // The lengths cover nothing, a lone byte, one block, a block with 15 bytes over, exactly eight
    // blocks, nine blocks, and sixteen blocks with one byte over.
    for (uint64_t len : {0u, 1u, 16u, 31u, 128u, 144u, 257u}) {
      SCOPED_TRACE(std::to_string(k[0]) + ":" + std::to_string(k[1]) + ", " + std::to_string(len));
      qm_gcm_ctx c = ghash_ctx(k[0], k[1]);
      bytes data = test_bytes(len, (uint32_t)(len + k[1]));
      for (uint64_t ys : {0ull, ~0ull}) {
        // The halves are made to differ so that swapping them shows up. ys of 0 gives 0 and
        // 0x0123456789abcdef, while all ones gives all ones and 0xfedcba9876543210.
        uint64_t y_hi = ys, y_lo = ys ^ 0x0123456789abcdefULL, w_hi = y_hi, w_lo = y_lo;
        ghash_blocks(&c, &w_hi, &w_lo, data.data(), len);
        pmull_ghash(c.h_hi, c.h_lo, &y_hi, &y_lo, data.data(), len);
        EXPECT_EQ(y_hi, w_hi);
        EXPECT_EQ(y_lo, w_lo);
      }
    }
  }
}

// Folding in whole-block pieces gives what one call gives, whichever piece
// boundaries cut the eight-block chunks.
TEST_F(GhashArm, PiecesAtBlockBoundariesMatchOneCall) {
  NEED(QM_CPU_ARM_PMULL);
  // 37 blocks are four chunks of eight and five single blocks, so the one-call result uses both
  // the chunked and the leftover handling.
  bytes data = test_bytes(16 * 37, 77);
  uint64_t h_hi = test_u64(1), h_lo = test_u64(2);
  uint64_t w_hi = 0, w_lo = 0;
  pmull_ghash(h_hi, h_lo, &w_hi, &w_lo, data.data(), data.size());
  // Cuts at 8 and 16 fall on chunk boundaries and the others inside a chunk. Each cut is a whole
  // number of blocks, as a partial block would be padded with zeros and change the hash.
  for (size_t cut : {1u, 3u, 7u, 8u, 9u, 16u, 20u, 36u}) {
    uint64_t y_hi = 0, y_lo = 0;
    pmull_ghash(h_hi, h_lo, &y_hi, &y_lo, data.data(), 16 * cut);
    pmull_ghash(h_hi, h_lo, &y_hi, &y_lo, data.data() + 16 * cut, data.size() - 16 * cut);
    EXPECT_EQ(y_hi, w_hi) << "cut after " << cut << " blocks";
    EXPECT_EQ(y_lo, w_lo) << "cut after " << cut << " blocks";
  }
}

// ---- GCM assembled from the arm pieces, as the packet layer will run it ----

struct ArmGcm {
  qm_aes_ctx aes;
  uint64_t h_hi, h_lo;
  uint8_t nonce[12];
};

// Derives the hash subkey by encrypting the zero block, as GCM defines it. The key must have a
// valid AES length and iv at least 12 bytes, since neither is checked here and 12 bytes are copied
// regardless.
ArmGcm arm_gcm_init(const bytes &key, const bytes &iv) {
  ArmGcm g;
  static const uint8_t zero[16] = {0};
  uint8_t h[16];
  aesarm_setkey(&g.aes, key.data(), (int32_t)key.size() * 8);
  aesarm_encrypt(&g.aes, zero, h);
  g.h_hi = g.h_lo = 0;
  // The first eight bytes of the encrypted block become h_hi and the last eight h_lo, each with
  // its first byte on top, which is the layout qm_gcm_ctx uses.
  for (int i = 0; i < 8; i++) {
    g.h_hi = g.h_hi << 8 | h[i];
    g.h_lo = g.h_lo << 8 | h[8 + i];
  }
  memcpy(g.nonce, iv.data(), 12);
  return g;
}

void arm_gcm_tag(const ArmGcm &g, const uint8_t *aad, uint64_t aadlen, const uint8_t *ct,
                 uint64_t ctlen, uint8_t out[16]) {
  uint64_t y_hi = 0, y_lo = 0;
  // Associated data, ciphertext and lengths go in separately and in this order. Each call pads its
  // own last partial block with zeros, so 20 bytes of associated data take two blocks and the
  // ciphertext starts on a fresh one.
  pmull_ghash(g.h_hi, g.h_lo, &y_hi, &y_lo, aad, aadlen);
  pmull_ghash(g.h_hi, g.h_lo, &y_hi, &y_lo, ct, ctlen);
  uint8_t lens[16];
  // The lengths are in bits and big-endian, associated data first: 20 bytes are 160 bits, so
  // lens[7] is 0xa0 and lens[0] to lens[6] are 0.
  for (int i = 0; i < 8; i++) {
    lens[i] = (uint8_t)((aadlen * 8) >> (56 - 8 * i));
    lens[8 + i] = (uint8_t)((ctlen * 8) >> (56 - 8 * i));
  }
  pmull_ghash(g.h_hi, g.h_lo, &y_hi, &y_lo, lens, 16);
  uint8_t cb[16] = {0}, ek[16];
  memcpy(cb, g.nonce, 12);
  // Counter block 1 masks the hash. It must never also encrypt data, which is why sealing starts
  // at 2.
  cb[15] = 1;
  aesarm_encrypt(&g.aes, cb, ek);
  for (int i = 0; i < 8; i++) {
    out[i] = (uint8_t)(ek[i] ^ (y_hi >> (56 - 8 * i)));
    out[8 + i] = (uint8_t)(ek[8 + i] ^ (y_lo >> (56 - 8 * i)));
  }
}

void arm_gcm_seal(const ArmGcm &g, const bytes &aad, bytes &buf, uint8_t tag[16]) {
  // Encryption has to come first, as the tag covers the ciphertext and buf is overwritten in
  // place.
  aesarm_gcm_crypt(&g.aes, g.nonce, 2, buf.data(), buf.size());
  arm_gcm_tag(g, aad.data(), aad.size(), buf.data(), buf.size(), tag);
}

TEST_F(AesArmGcm, InitMatchesPortableContext) {
  NEED(QM_CPU_ARM_AES);
  for (int bits : {128, 256}) {
    bytes key = test_bytes((size_t)bits / 8, (uint32_t)bits), iv = test_bytes(12, 9);
    ArmGcm g = arm_gcm_init(key, iv);
    qm_gcm_ctx c;
    qm_gcm_init(&c, key.data(), bits, iv.data());
    expect_same_schedule(g.aes, c.aes);
    EXPECT_EQ(g.h_hi, c.h_hi);
    EXPECT_EQ(g.h_lo, c.h_lo);
  }
}

// Published cases 2, 3 and 4 (AES-128) and 16 (AES-256, with associated data).
TEST_F(AesArmGcm, ReferenceCases) {
  NEED(QM_CPU_ARM_AES | QM_CPU_ARM_PMULL);
  struct Case {
    const char *name, *key, *iv, *aad, *pt, *ct, *tag;
  } cases[] = {
      {"case 2", "00000000000000000000000000000000", "000000000000000000000000", "",
       "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
       "ab6e47d42cec13bdf53a67b21257bddf"},
      {"case 3", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {"case 4", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {"case 16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  // Cases 4 and 16 have 60 bytes of text and 20 of associated data, so both end in a partial block
  // and the padding is checked against published tags.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ArmGcm g = arm_gcm_init(unhex(c.key), unhex(c.iv));
    bytes buf = unhex(c.pt);
    uint8_t tag[16];
    arm_gcm_seal(g, unhex(c.aad), buf, tag);
    EXPECT_EQ(hex(buf), c.ct);
    EXPECT_EQ(hex(tag, 16), c.tag);
  }
}

TEST_F(AesArmGcm, SealMatchesPortableForManyLengths) {
  NEED(QM_CPU_ARM_AES | QM_CPU_ARM_PMULL);
  for (uint64_t len = 0; len <= 600; len += (len < 40 ? 1 : 13)) {
    for (uint64_t aadlen : {0u, 4u, 16u, 33u}) {
      SCOPED_TRACE(std::to_string(len) + " bytes, " + std::to_string(aadlen) + " aad");
      uint32_t seed = (uint32_t)(len * 17 + aadlen);
      // The key size changes after every three lengths in the dense range: 0 to 2 use 128 bits, 3
      // to 5 use 256, then 128 again.
      int bits = (len / 3) % 2 ? 256 : 128;
      bytes key = test_bytes((size_t)bits / 8, seed), iv = test_bytes(12, seed + 1);
      bytes aad = test_bytes(aadlen, seed + 2), data = test_bytes(len, seed + 3);
      qm_gcm_ctx c;
      qm_gcm_init(&c, key.data(), bits, iv.data());
      bytes want = data;
      uint8_t want_tag[16], tag[16];
      qm_gcm_seal(&c, aad.data(), aadlen, want.data(), len, want_tag);
      ArmGcm g = arm_gcm_init(key, iv);
      arm_gcm_seal(g, aad, data, tag);
      ASSERT_EQ(hex(data), hex(want));
      ASSERT_EQ(hex(tag, 16), hex(want_tag, 16));
    }
  }
}

TEST_F(AesArmGcm, Wycheproof) {
  NEED(QM_CPU_ARM_AES | QM_CPU_ARM_PMULL);
  const char *rel = "testvectors/wycheproof/aes_gcm_test.json";
  TU_REQUIRE_SHARED(rel);
  nlohmann::json doc = tu::load_json(rel);
  ASSERT_TRUE(doc.is_object()) << "cannot parse " << rel;
  int valid = 0, invalid = 0;
  for (const auto &grp : doc["testGroups"]) {
    int key_bits = grp["keySize"], iv_bits = grp["ivSize"], tag_bits = grp["tagSize"];
    // arm_gcm_init copies exactly 12 nonce bytes, and other nonce lengths would need a starting
    // counter derived by GHASH. The tag is compared in full, so shortened tags are left out too.
    if (iv_bits != 96 || (key_bits != 128 && key_bits != 256) || tag_bits != 128)
      continue;
    for (const auto &t : grp["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string((int)t["tcId"]));
      bytes key = unhex(t["key"]), iv = unhex(t["iv"]), aad = unhex(t["aad"]);
      bytes msg = unhex(t["msg"]), ct = unhex(t["ct"]), want_tag = unhex(t["tag"]);
      ArmGcm g = arm_gcm_init(key, iv);
      uint8_t tag[16];
      if (t["result"] == "valid") {
        bytes buf = msg;
        arm_gcm_seal(g, aad, buf, tag);
        EXPECT_EQ(hex(buf), hex(ct));
        EXPECT_EQ(hex(tag, 16), hex(want_tag));
        valid++;
      } else {
        // Opening checks the tag over the received ciphertext first: it must differ.
        arm_gcm_tag(g, aad.data(), aad.size(), ct.data(), ct.size(), tag);
        // A vector marked anything but valid lands here. Recomputing the tag over the given
        // ciphertext must not reproduce the one supplied, and nothing is decrypted.
        EXPECT_NE(hex(tag, 16), hex(want_tag));
        invalid++;
      }
    }
  }
  // The filter above could drop every group, for instance after a change to the vector file, and
  // the loop would then pass without checking anything. The two counters rule that out.
  EXPECT_GT(valid, 0) << "no usable valid vectors in " << rel;
  EXPECT_GT(invalid, 0) << "no usable invalid vectors in " << rel;
}

// ---- SHA-256 ----

const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The whole hash with the arm compression: padding done here.
std::string arm_sha256_hex(const std::string &m) {
  // The portable init only supplies the starting state, and every compression below goes through
  // sha256arm_blocks.
  qm_sha256_ctx init;
  qm_sha256_init(&init);
  uint32_t st[8];
  memcpy(st, init.state, sizeof st);
  uint64_t whole = m.size() / 64;
  sha256arm_blocks(st, (const uint8_t *)m.data(), whole, K);
  uint8_t tail[128] = {0};
  uint64_t rest = m.size() - 64 * whole;
  memcpy(tail, m.data() + 64 * whole, rest);
  tail[rest] = 0x80;
  // The 0x80 byte and the 8-byte length must fit after the remaining bytes. 55 + 1 + 8 is exactly
  // 64, so 55 still fits one block while 56 needs a second, hence the 128-byte tail.
  uint64_t nt = rest < 56 ? 1 : 2;
  // The bit length is written backwards from the last byte of the final block. For 55 bytes it is
  // 440 = 0x01b8, so tail[63] is 0xb8 and tail[62] is 0x01.
  for (int i = 0; i < 8; i++)
    tail[64 * nt - 1 - i] = (uint8_t)((m.size() * 8) >> (8 * i));
  sha256arm_blocks(st, tail, nt, K);
  uint8_t out[32];
  for (int i = 0; i < 8; i++)
    for (int b = 0; b < 4; b++)
      out[4 * i + b] = (uint8_t)(st[i] >> (24 - 8 * b));
  return hex(out, 32);
}

TEST_F(Sha256Arm, KnownAnswers) {
  NEED(QM_CPU_ARM_SHA2);
  struct Case {
    std::string msg;
    const char *want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The repeated-letter rows aim at the padding: 55 just fits one block, 64 adds a block of
  // padding alone, and 119 is one whole block plus 55. A million bytes are exactly 15625 blocks
  // passed in a single call.
  for (const Case &c : cases)
    EXPECT_EQ(arm_sha256_hex(c.msg), c.want) << c.msg.size() << " bytes";
}

// State after n whole blocks, from the initial state and from a state the
// portable code left after earlier blocks, at every alignment.
TEST_F(Sha256Arm, MatchesPortableStateAfterWholeBlocks) {
  NEED(QM_CPU_ARM_SHA2);
  for (uint64_t n = 0; n <= 12; n++) {
    for (size_t off = 0; off < 4; off++) {
      SCOPED_TRACE(std::to_string(n) + " blocks at offset " + std::to_string(off));
      // The prefix is one to four whole blocks, so the portable context buffers nothing and its
      // state can be handed over as it stands.
      bytes prefix = test_bytes(64 * (off + 1), (uint32_t)(n * 10 + off));
      bytes data = test_bytes(64 * n, (uint32_t)(n * 10 + off + 5));
      qm_sha256_ctx ref;
      qm_sha256_init(&ref);
      qm_sha256_update(&ref, prefix.data(), prefix.size());
      uint32_t st[8];
      // The copy must be taken between the two updates: after the prefix, so both sides start
      // alike, and before the data, which only the arm code may add to st.
      memcpy(st, ref.state, sizeof st);
      qm_sha256_update(&ref, data.data(), data.size());
      // With no bytes waiting in the buffer, ref.state covers the whole input. Otherwise the
      // comparison below would be against an older state.
      ASSERT_EQ(ref.used, 0u);
      ubuf in(data, off * 3);
      sha256arm_blocks(st, in.p(), n, K);
      EXPECT_EQ(hex((const uint8_t *)st, 32), hex((const uint8_t *)ref.state, 32));
    }
  }
}

}  // namespace
