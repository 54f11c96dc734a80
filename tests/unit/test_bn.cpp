// Big numbers: loading and storing at the capacity edge, comparison, small
// subtraction, Montgomery products and exponentiation against Python's pow().
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/bn.h"
#include "modexp_table.h"
#include "testutil.h"

namespace {

// Failure is non-fatal: a refused load is reported with its hex text, but the calling test carries
// on with the record it gets back.
qm_bn from_hex(const std::string &h) {
  qm_bn b;
  std::vector<uint8_t> v = tu::unhex(h);
  EXPECT_EQ(qm_bn_from_bytes(&b, v.data(), v.size()), 0) << h;
  return b;
}

// Minimal even-length hex, "00" for zero (the generator's form).
std::string to_hex(const qm_bn &b) {
  // The length comes from the significant bytes, not from used, so a record carrying zero top
  // words prints the same text as a trimmed one. The modexp tests rely on this to compare wide
  // results with the table.
  uint64_t n = qm_bn_bytes(&b);
  if (n == 0)
    return "00";
  std::vector<uint8_t> out(n);
  qm_bn_to_bytes(&b, out.data(), n);
  return tu::hex(out);
}

// The record invariants every operation must leave behind.
void expect_normal(const qm_bn &b) {
  // The range checks come first because the lines below index limb by used. A fatal failure here
  // leaves only this helper, not the test that called it.
  ASSERT_GE(b.used, 0);
  ASSERT_LE(b.used, QM_BN_WORDS);
  if (b.used > 0) {
    // A nonzero top word makes used the smallest count for the value, so zero has exactly one
    // form, used == 0.
    EXPECT_NE(b.limb[b.used - 1], 0u);
  }
  // Words above used must be zero too: the tests compare whole records with memcmp, and some raise
  // used by hand.
  for (int i = b.used; i < QM_BN_WORDS; i++)
    ASSERT_EQ(b.limb[i], 0u) << "word " << i;
}

// Bytes after the first follow i * 7 + 3 modulo 256 (10, 17, 24, ...), so swapped or shifted words
// show up. The caller picks the first byte: a nonzero one makes all n bytes significant.
std::vector<uint8_t> pattern(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = (uint8_t)(i * 7 + 3);
  if (n > 0)
    v[0] = first;
  return v;
}

// A dirty record: every word and used hold leftovers, so an operation that forgets to clear a word
// or set the count is caught.
qm_bn filled(uint32_t word) {
  qm_bn b;
  for (uint32_t &w : b.limb)
    w = word;
  b.used = 77;
  return b;
}

}  // namespace

TEST(BnLoad, CapacityEdge) {
  struct {
    const char *what;
    // The input is this many zero bytes followed by the significant ones. Only the second number
    // counts against the capacity of 260 words * 4 = 1,040 bytes.
    size_t zeros, significant;
    int rc;
    int used;
  } cases[] = {
      {"1,040 significant bytes", 0, 1040, 0, 260},
      {"1,040 after leading zeros", 9, 1040, 0, 260},
      {"1,040 after many leading zeros", 3000, 1040, 0, 260},
      {"1,041 significant bytes", 0, 1041, -1, 0},
      {"1,041 after leading zeros", 4, 1041, -1, 0},
      {"one byte", 2, 1, 0, 1},
      {"five bytes need two words", 0, 5, 0, 2},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> in(c.zeros, 0);
    std::vector<uint8_t> sig = pattern(c.significant, 0x80);
    in.insert(in.end(), sig.begin(), sig.end());
    qm_bn b = filled(0xa5a5a5a5);
    const qm_bn before = b;
    ASSERT_EQ(qm_bn_from_bytes(&b, in.data(), in.size()), c.rc) << c.what;
    if (c.rc != 0) {
      // The comparison spans the whole record, so a refused load may change neither the words nor
      // used.
      EXPECT_EQ(memcmp(&b, &before, sizeof b), 0) << c.what << ": refused load wrote";
      continue;
    }
    EXPECT_EQ(b.used, c.used) << c.what;
    expect_normal(b);
    // Storing at the significant width must give back the input without its leading zeros.
    std::vector<uint8_t> out(c.significant);
    qm_bn_to_bytes(&b, out.data(), out.size());
    EXPECT_EQ(out, sig) << c.what;
  }
}

TEST(BnLoad, ZeroInputs) {
  // 1,500 bytes is more than the capacity, yet the load succeeds because none of them is
  // significant.
  std::vector<uint8_t> zeros(1500, 0);
  qm_bn b = filled(0xffffffff);
  ASSERT_EQ(qm_bn_from_bytes(&b, zeros.data(), zeros.size()), 0);
  EXPECT_EQ(b.used, 0);
  expect_normal(b);
  b = filled(0xffffffff);
  // A null pointer is accepted when the length is 0, and the old contents must still be cleared.
  ASSERT_EQ(qm_bn_from_bytes(&b, nullptr, 0), 0);
  EXPECT_EQ(b.used, 0);
  EXPECT_EQ(qm_bn_is_zero(&b), 1);
  expect_normal(b);
}

TEST(BnLoad, WordPacking) {
  const uint8_t in[] = {0x01, 0x02, 0x03, 0x04, 0x05};
  qm_bn b;
  ASSERT_EQ(qm_bn_from_bytes(&b, in, sizeof in), 0);
  EXPECT_EQ(b.used, 2);
  // Bytes are big-endian but words run from the low end: the last four bytes, 02 03 04 05, form
  // limb[0], and the remaining 01 goes alone into limb[1].
  EXPECT_EQ(b.limb[0], 0x02030405u);
  EXPECT_EQ(b.limb[1], 0x01u);
}

// A secret is packed at the width asked for, never trimmed by its value, and
// refused untouched when it does not fit.
TEST(BnLoad, SecretAtFixedWidth) {
  struct {
    const char *what;
    size_t zeros, significant;
    // The width in words is also the limit: 64 words hold 256 significant bytes, so 257 are
    // refused even though the record has room for more.
    int32_t words;
    int rc;
  } cases[] = {
      {"fills the width", 0, 256, 64, 0},
      {"short value keeps the width", 0, 3, 64, 0},
      {"leading zero bytes beyond the width", 40, 256, 64, 0},
      {"all zeros", 300, 0, 64, 0},
      {"one byte too many", 0, 257, 64, -1},
      {"full capacity", 0, 1040, 260, 0},
      {"over capacity after zeros", 5, 1041, 260, -1},
      {"no width", 0, 1, 0, -1},
      {"width above capacity", 0, 1, 261, -1},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> in(c.zeros, 0);
    std::vector<uint8_t> sig = pattern(c.significant, 0x80);
    in.insert(in.end(), sig.begin(), sig.end());
    qm_bn b = filled(0xa5a5a5a5);
    const qm_bn before = b;
    ASSERT_EQ(qm_bn_load_secret(&b, in.data(), in.size(), c.words), c.rc) << c.what;
    if (c.rc != 0) {
      EXPECT_EQ(memcmp(&b, &before, sizeof b), 0) << c.what << ": refused load wrote";
      continue;
    }
    // used equals the requested width even for a 3-byte or zero value. The top word may therefore
    // be zero, which is why expect_normal is not called here and only the words above the width
    // are checked.
    EXPECT_EQ(b.used, c.words) << c.what;
    for (int i = c.words; i < QM_BN_WORDS; i++)
      ASSERT_EQ(b.limb[i], 0u) << c.what << ": word " << i;
    std::vector<uint8_t> out(c.significant);
    qm_bn_to_bytes(&b, out.data(), out.size());
    EXPECT_EQ(out, sig) << c.what;
    qm_bn plain;
    ASSERT_EQ(qm_bn_from_bytes(&plain, in.data(), in.size()), 0) << c.what;
    EXPECT_EQ(qm_bn_cmp(&b, &plain), 0) << c.what;
    EXPECT_EQ(qm_bn_bits(&b), qm_bn_bits(&plain)) << c.what;
    EXPECT_EQ(qm_bn_is_zero(&b), c.significant == 0 ? 1 : 0) << c.what;
    // Normalising trims used to the value's own length. With the unused words zero in both
    // records, the result must match the plain load byte for byte.
    qm_bn_normalise(&b);
    EXPECT_EQ(memcmp(&b, &plain, sizeof b), 0) << c.what << ": normalised differs";
  }
}

TEST(BnStore, WidthsAndTruncation) {
  qm_bn b = from_hex("0102");
  struct {
    size_t len;
    // Stores are right-aligned: extra width is filled with zeros in front, and a short width keeps
    // the low bytes, so 0x0102 in one byte gives 02.
    const char *want;
  } cases[] = {{4, "00000102"}, {2, "0102"}, {1, "02"}, {0, ""}};
  for (const auto &c : cases) {
    std::vector<uint8_t> out(c.len + 1, 0xee);  // one guard byte past the end
    qm_bn_to_bytes(&b, out.data(), c.len);
    EXPECT_EQ(tu::hex(out.data(), c.len), c.want) << c.len;
    EXPECT_EQ(out[c.len], 0xee) << "wrote past " << c.len;
  }
  // Wider than the capacity: the extra bytes are zeros.
  std::vector<uint8_t> full = pattern(1040, 0xff);
  qm_bn big;
  ASSERT_EQ(qm_bn_from_bytes(&big, full.data(), full.size()), 0);
  std::vector<uint8_t> out(1100, 0xee);
  qm_bn_to_bytes(&big, out.data(), out.size());
  // 1,100 - 1,040 leaves 60 bytes of zeros in front of the value.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 60), std::vector<uint8_t>(60, 0));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 60, out.end()), full);
}

TEST(BnQuery, BitsAndBytes) {
  struct {
    const char *hex;
    int bits;
    uint64_t bytes;
  } cases[] = {{"00", 0, 0},
               {"01", 1, 1},
               {"ff", 8, 1},
               {"0100", 9, 2},
               {"ffffffff", 32, 4},
               {"0100000000", 33, 5},
               {"7fffffffffffffffffffffffffffffff", 127, 16}};
  for (const auto &c : cases) {
    qm_bn b = from_hex(c.hex);
    EXPECT_EQ(qm_bn_bits(&b), c.bits) << c.hex;
    EXPECT_EQ(qm_bn_bytes(&b), c.bytes) << c.hex;
    EXPECT_EQ(qm_bn_is_zero(&b), c.bits == 0 ? 1 : 0) << c.hex;
  }
  std::vector<uint8_t> full = pattern(1040, 0x80);
  qm_bn big;
  ASSERT_EQ(qm_bn_from_bytes(&big, full.data(), full.size()), 0);
  // The first byte is 0x80, so the very top bit is set and the count is the full 1,040 * 8.
  EXPECT_EQ(qm_bn_bits(&big), 8320);
  EXPECT_EQ(qm_bn_bytes(&big), 1040u);
}

TEST(BnCompare, Order) {
  struct {
    const char *a, *b;
    int want;
  } cases[] = {
      {"00", "00", 0},
      {"00", "01", -1},
      {"0100000000", "ffffffff", 1},                 // more words wins
      {"ffffffff00000000", "ffffffff00000001", -1},  // low word decides
      {"80000000ffffffff", "7fffffff00000000", 1},   // top word, compared unsigned
      {"0123456789abcdef0123", "0123456789abcdef0123", 0},
  };
  for (const auto &c : cases) {
    qm_bn a = from_hex(c.a), b = from_hex(c.b);
    EXPECT_EQ(qm_bn_cmp(&a, &b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(qm_bn_cmp(&b, &a), -c.want) << c.b << " vs " << c.a;
    // The same order with zero top words carried, as a modexp result has.
    qm_bn wide = a;
    // Raising used by hand is valid because from_hex leaves the words above it zero. The longest
    // value in the table takes 3 words, so 9 widens every case.
    wide.used = 9;
    EXPECT_EQ(qm_bn_cmp(&wide, &b), c.want) << c.a << " (9 words) vs " << c.b;
    EXPECT_EQ(qm_bn_cmp(&b, &wide), -c.want) << c.b << " vs " << c.a << " (9 words)";
  }
}

TEST(BnSmall, SetU32) {
  qm_bn b = filled(0x12345678);
  qm_bn_set_u32(&b, 0);
  EXPECT_EQ(b.used, 0);
  expect_normal(b);
  b = filled(0x12345678);
  qm_bn_set_u32(&b, 0xfffffffe);
  EXPECT_EQ(to_hex(b), "fffffffe");
  expect_normal(b);
}

// No case subtracts more than the value holds. In 2^64 + 5 - 6 the low word wraps from 5 to
// ffffffff and borrows, the zero middle word becomes ffffffff, and the top word drops from 1 to 0,
// so used goes from 3 to 2.
TEST(BnSmall, SubU32) {
  struct {
    const char *from;
    uint32_t v;
    const char *want;
    int used;
  } cases[] = {
      {"0100000000", 1, "ffffffff", 1},  // borrow across a word, used 2 -> 1
      {"01000000000000000000000000", 1, "ffffffffffffffffffffffff", 3},  // through two zero words
      {"010000000000000005", 6, "ffffffffffffffff", 2},
      {"05", 5, "00", 0},
      {"1234", 0, "1234", 1},
      {"ffffffffffffffff", 0xffffffff, "ffffffff00000000", 2},
  };
  for (const auto &c : cases) {
    qm_bn b = from_hex(c.from);
    qm_bn_sub_u32(&b, c.v);
    EXPECT_EQ(to_hex(b), c.want) << c.from << " - " << c.v;
    EXPECT_EQ(b.used, c.used) << c.from << " - " << c.v;
    expect_normal(b);
  }
}

// The modulus must be odd, since Montgomery reduction needs its inverse modulo 2^32, and the base
// must already be below the modulus. The exponent is valid in every case, so it cannot be the
// cause of a refusal.
TEST(BnModexp, Refusals) {
  struct {
    const char *what, *x, *n;
  } cases[] = {
      {"even modulus", "03", "0100"},
      {"zero modulus", "00", "00"},
      {"base equal to modulus", "c5", "c5"},
      {"base above modulus", "0100000001", "ffffffff"},
  };
  qm_bn y = from_hex("03");
  for (const auto &c : cases) {
    qm_bn x = from_hex(c.x), n = from_hex(c.n);
    qm_bn r = filled(0x5a5a5a5a);
    const qm_bn before = r;
    EXPECT_EQ(qm_bn_modexp(&r, &x, &y, &n), -1) << c.what;
    EXPECT_EQ(memcmp(&r, &before, sizeof r), 0) << c.what << ": result touched";
  }
}

// The result comes back at the modulus's width, whatever its value; the
// exponent gives the same result carried at its own length or at the
// modulus's width (the way a private exponent is loaded).
TEST(BnModexp, MatchesPythonPow) {
  for (const modexp_case &c : MODEXP_CASES) {
    qm_bn x = from_hex(c.x), y = from_hex(c.y), n = from_hex(c.n);
    qm_bn r = filled(0xdeadbeef);
    ASSERT_EQ(qm_bn_modexp(&r, &x, &y, &n), 0) << c.name;
    // The width follows the modulus even when the value is shorter, so expect_normal can hold only
    // after the normalise below.
    EXPECT_EQ(r.used, n.used) << c.name;
    EXPECT_EQ(to_hex(r), c.r) << c.name;
    qm_bn_normalise(&r);
    expect_normal(r);
    EXPECT_EQ(to_hex(r), c.r) << c.name << " normalised";

    // Exponents already as wide as the modulus gain nothing; the 8,320-bit
    // modulus would cost seconds for the same property.
    if (y.used >= n.used || n.used > 128)
      continue;
    std::vector<uint8_t> yb = tu::unhex(c.y);
    const int32_t words = n.used;
    qm_bn wide = filled(0x77777777);
    ASSERT_EQ(qm_bn_load_secret(&wide, yb.data(), yb.size(), words), 0) << c.name;
    // Refilled so that the right answer left by the first call cannot pass for the result of the
    // second.
    r = filled(0xdeadbeef);
    ASSERT_EQ(qm_bn_modexp(&r, &x, &wide, &n), 0) << c.name;
    EXPECT_EQ(to_hex(r), c.r) << c.name << " exponent at " << words << " words";
  }
}

// Leading zero words of the exponent are walked like any others: the result
// is unchanged and the record keeps its width.
TEST(BnModexp, LeadingZeroExponentWords) {
  // The modulus is 2^127 - 1, four words, while the exponent 0xc8 = 200 is carried in 200 words,
  // far wider than the modulus. The expected value is read from the first table entry, so that
  // entry must stay 3^200 for this modulus.
  qm_bn n = from_hex("7fffffffffffffffffffffffffffffff"), x = from_hex("03"), y;
  const uint8_t two_hundred[] = {0xc8};
  ASSERT_EQ(qm_bn_load_secret(&y, two_hundred, 1, 200), 0);
  EXPECT_EQ(y.used, 200);
  qm_bn r;
  ASSERT_EQ(qm_bn_modexp(&r, &x, &y, &n), 0);
  EXPECT_EQ(to_hex(r), MODEXP_CASES[0].r) << MODEXP_CASES[0].name;
  EXPECT_EQ(y.used, 200);
}

TEST(BnModexp, ResultMayOverwriteAnOperand) {
  const modexp_case *pick = nullptr;
  for (const modexp_case &c : MODEXP_CASES)
    if (std::string(c.name) == "random 512-bit")
      pick = &c;
  // The case is looked up by name, so renaming it in the table stops the test here instead of
  // dereferencing null.
  ASSERT_NE(pick, nullptr);
  const modexp_case &c = *pick;
  qm_bn x = from_hex(c.x), y = from_hex(c.y), n = from_hex(c.n);
  // Each call works on a copy, because the result replaces one operand and the originals are
  // needed again for the next call.
  qm_bn t = x;
  ASSERT_EQ(qm_bn_modexp(&t, &t, &y, &n), 0);
  EXPECT_EQ(to_hex(t), c.r) << "result over the base";
  t = y;
  ASSERT_EQ(qm_bn_modexp(&t, &x, &t, &n), 0);
  EXPECT_EQ(to_hex(t), c.r) << "result over the exponent";
  t = n;
  ASSERT_EQ(qm_bn_modexp(&t, &x, &y, &t), 0);
  EXPECT_EQ(to_hex(t), c.r) << "result over the modulus";
}

TEST(BnModexp, ZeroExponentGivesOne) {
  const char *moduli[] = {"03", "ffffffff", "7fffffffffffffffffffffffffffffff",
                          "0100000000000000000000000000000001"};
  qm_bn zero;
  qm_bn_set_u32(&zero, 0);
  for (const char *m : moduli) {
    // The base 2 is below even the smallest modulus, 3, as modexp requires.
    qm_bn n = from_hex(m), x = from_hex("02");
    qm_bn r;
    ASSERT_EQ(qm_bn_modexp(&r, &x, &zero, &n), 0) << m;
    EXPECT_EQ(to_hex(r), "01") << m;
  }
}

TEST(BnMontMul, MatchesPython) {
  for (const montmul_case &c : MONTMUL_CASES) {
    qm_bn a = from_hex(c.a), b = from_hex(c.b), n = from_hex(c.n), r;
    ASSERT_EQ(n.used, c.words);
    uint32_t minv = 1;  // -n^-1 mod 2^32: five Newton steps from one correct bit
    // Each step doubles the correct low bits: 1, 2, 4, 8, 16, 32. With a low word of 3, minv goes
    // from 1 to -1 (3 * -1 = -3, which is 1 modulo 4), then to -5 (-15, which is 1 modulo 16). The
    // start value 1 is right only for an odd modulus.
    for (int i = 0; i < 5; i++)
      minv *= 2 - n.limb[0] * minv;
    minv = 0u - minv;
    ASSERT_EQ((uint32_t)(n.limb[0] * minv), 0xffffffffu);
    // Filled with garbage so that the product cannot depend on zeroed scratch. It is not refilled
    // before the second call, which must cope with what the first left behind.
    std::vector<uint32_t> scratch(c.words + 2, 0xcccccccc);
    // mont_mul gets bare word arrays and no record, so used and the words above the width have to
    // be set up here.
    memset(&r, 0, sizeof r);
    mont_mul(r.limb, a.limb, b.limb, n.limb, c.words, minv, scratch.data());
    r.used = c.words;
    // Trims by hand to the smallest count, since the product may have zero top words.
    while (r.used > 0 && r.limb[r.used - 1] == 0)
      r.used--;
    EXPECT_EQ(to_hex(r), c.r) << c.words << " words, a=" << c.a;
    // In place over a, as the exponentiation squares its accumulator.
    mont_mul(a.limb, a.limb, b.limb, n.limb, c.words, minv, scratch.data());
    // The first product is the reference, so a must be overwritten only after r has been computed.
    EXPECT_EQ(memcmp(a.limb, r.limb, (size_t)c.words * 4), 0) << c.words << " words in place";
  }
}
