#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "buf/wbuf.h"

static std::vector<uint8_t> bytes(const wbuf &b) {
  return std::vector<uint8_t>(b.data, b.data + b.len);
}

TEST(Wbuf, DefaultLimitIs64MiB) {
  wbuf b;
  wb_init(&b, 0);
  EXPECT_EQ(b.limit, 67108864u);
  std::vector<uint8_t> big(67108864, 0xab);
  wb_put(&b, big.data(), big.size());
  EXPECT_EQ(b.failed, 0);
  EXPECT_EQ(b.len, 67108864u);
  wb_u8(&b, 1);
  EXPECT_EQ(b.failed, 1);
  EXPECT_EQ(b.len, 67108864u);
  wb_free(&b);
}

TEST(Wbuf, SmallLimitIsStickyAndZeroPutIsNoOp) {
  wbuf b;
  wb_init(&b, 5);
  wb_u32(&b, 0x01020304);
  wb_u8(&b, 5);
  EXPECT_EQ(b.failed, 0);
  wb_put(&b, "x", 0);  // full, but n = 0 is not even tested against the limit
  EXPECT_EQ(b.failed, 0);
  wb_u8(&b, 6);
  EXPECT_EQ(b.failed, 1);
  wb_u8(&b, 7);
  wb_put(&b, "x", 0);
  EXPECT_EQ(b.len, 5u);
  EXPECT_EQ(bytes(b), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(wb_reserve(&b, 0), -1);  // already failed
  uint64_t cap = b.cap;
  wb_reset(&b);
  EXPECT_EQ(b.failed, 0);
  EXPECT_EQ(b.len, 0u);
  EXPECT_EQ(b.cap, cap);
  wb_u8(&b, 9);
  EXPECT_EQ(bytes(b), (std::vector<uint8_t>{9}));
  wb_free(&b);
  EXPECT_EQ(b.data, nullptr);
}

TEST(Wbuf, GrowthStopsAtANonPowerOfTwoLimit) {
  wbuf b;
  wb_init(&b, 525312);
  std::vector<uint8_t> chunk(524288, 1);
  wb_put(&b, chunk.data(), 262144);
  EXPECT_EQ(b.cap, 262144u);
  wb_put(&b, chunk.data(), 262144);
  EXPECT_EQ(b.cap, 524288u);
  wb_u8(&b, 2);
  EXPECT_EQ(b.cap, 525312u);
  EXPECT_EQ(b.data[524288], 2);
  EXPECT_EQ(b.data[0], 1);
  EXPECT_EQ(wb_reserve(&b, 525312 - b.len), 0);
  EXPECT_EQ(wb_reserve(&b, 525312 - b.len + 1), -1);
  EXPECT_EQ(b.failed, 1);
  wb_free(&b);
}

TEST(Wbuf, U64AndStrings) {
  wbuf b;
  wb_init(&b, 64);
  wb_u64(&b, 0x0102030405060708ull);
  wb_cstr(&b, "ab");
  wb_str(&b, "", 0);
  EXPECT_EQ(bytes(b),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0}));
  wb_free(&b);
}

TEST(Wbuf, MpintEncodings) {
  struct Case {
    std::vector<uint8_t> mag, want;
  } cases[] = {
      {{0, 0, 0x7f}, {0, 0, 0, 1, 0x7f}},
      {{0x80}, {0, 0, 0, 2, 0, 0x80}},
      {{0, 0}, {0, 0, 0, 0}},
      {{}, {0, 0, 0, 0}},
      {{0x01, 0x00}, {0, 0, 0, 2, 1, 0}},
  };
  for (auto &c : cases) {
    wbuf b;
    wb_init(&b, 64);
    wb_mpint(&b, c.mag.data(), c.mag.size());
    EXPECT_EQ(bytes(b), c.want);
    wb_free(&b);
  }
}

TEST(Wbuf, ConsumeKeepsTailInOrder) {
  wbuf b;
  wb_init(&b, 64);
  wb_put(&b, "abcdef", 6);
  wb_consume(&b, 2);
  EXPECT_EQ(std::string((char *)b.data, b.len), "cdef");
  wb_consume(&b, 4);
  EXPECT_EQ(b.len, 0u);
  wb_put(&b, "xy", 2);
  wb_consume(&b, 100);
  EXPECT_EQ(b.len, 0u);
  wb_free(&b);
}

TEST(Rbuf, ScalarsAndStickyFailure) {
  const uint8_t d[] = {2, 0, 0, 1, 0, 9};
  rbuf r;
  rb_init(&r, d, sizeof d);
  EXPECT_EQ(rb_bool(&r), 1);
  EXPECT_EQ(rb_u32(&r), 256u);
  EXPECT_EQ(rb_left(&r), 1u);
  EXPECT_EQ(rb_u32(&r), 0u);  // short
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(rb_u8(&r), 0);  // the 9 is still there but the cursor has failed
  EXPECT_EQ(rb_left(&r), 0u);
  EXPECT_EQ(rb_raw(&r, 0), nullptr);
}

TEST(Rbuf, StringLongerThanSpanFails) {
  const uint8_t d[] = {0, 0, 0, 5, 'a', 'b'};
  rbuf r;
  rb_init(&r, d, sizeof d);
  uint64_t n = 77;
  EXPECT_EQ(rb_str(&r, &n), nullptr);
  EXPECT_EQ(n, 77u);  // untouched on failure
  EXPECT_EQ(rb_left(&r), 0u);
}

TEST(Rbuf, MpintReading) {
  struct Case {
    std::vector<uint8_t> in;
    bool ok;
    std::vector<uint8_t> mag;
  } cases[] = {
      {{0, 0, 0, 2, 0, 0x80}, true, {0x80}},
      {{0, 0, 0, 1, 0x80}, false, {}},
      {{0, 0, 0, 3, 0, 0, 5}, true, {5}},
      {{0, 0, 0, 2, 0, 0}, true, {}},
      {{0, 0, 0, 0}, true, {}},
      {{0, 0, 0, 4, 1}, false, {}},
  };
  for (auto &c : cases) {
    rbuf r;
    rb_init(&r, c.in.data(), c.in.size());
    uint64_t n = 99;
    const uint8_t *p = rb_mpint(&r, &n);
    if (!c.ok) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(r.failed, 1);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(p, p + n), c.mag);
  }
}

TEST(Rbuf, CstrBounds) {
  std::string name64(64, 'u'), name65(65, 'u');
  auto enc = [](const std::string &s) {
    std::vector<uint8_t> v(4 + s.size());
    v[3] = (uint8_t)s.size();
    memcpy(v.data() + 4, s.data(), s.size());
    return v;
  };
  char dst[65];
  struct Case {
    std::string s;
    int want;
  } cases[] = {{name64, 0}, {name65, -1}, {std::string("a\0b", 3), -1}, {"", 0}};
  for (auto &c : cases) {
    std::vector<uint8_t> v = enc(c.s);
    rbuf r;
    rb_init(&r, v.data(), v.size());
    memset(dst, 'z', sizeof dst);
    EXPECT_EQ(rb_cstr(&r, dst, sizeof dst), c.want);
    if (c.want == 0)
      EXPECT_EQ(std::string(dst), c.s);
    else
      EXPECT_EQ(dst[0], 0);
  }
}
