#include <gtest/gtest.h>
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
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
  uint8_t *first = b.data;
  uint64_t block = b.cap;
  wb_consume(&b, 2);
  EXPECT_EQ(std::string((char *)b.data, b.len), "cdef");
  EXPECT_EQ(b.data, first + 2);  // the offset moved, not the bytes
  wb_consume(&b, 4);
  EXPECT_EQ(b.len, 0u);
  // Empty again: back at the block's start with all of it as room.
  EXPECT_EQ(b.data, first);
  EXPECT_EQ(b.cap, block);
  wb_put(&b, "xy", 2);
  wb_consume(&b, 100);
  EXPECT_EQ(b.len, 0u);
  wb_put(&b, "pq", 2);
  wb_consume(&b, 1);
  wb_reset(&b);  // a reset rewinds as well
  EXPECT_EQ(b.data, first);
  EXPECT_EQ(b.cap, block);
  wb_free(&b);
}

// The consumed front is reused when the live bytes are few, and the block
// grows when they are many (moving them would cost more than it frees).
TEST(Wbuf, ConsumedFrontIsReusedOrTheBlockGrows) {
  struct Case {
    uint64_t limit, fill, consume, add, want_block;
    const char *what;
  } cases[] = {
      {4096, 256, 200, 150, 256, "front of 200 for 56 live bytes: compacted in place"},
      {4096, 256, 100, 150, 512, "front of 100 for 156 live bytes: grown"},
      {300, 300, 100, 100, 300, "at the limit: compacted although the front is smaller"},
      {300, 300, 10, 11, 300, "at the limit with too little front: refused"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    wbuf b;
    wb_init(&b, c.limit);
    std::string model;
    for (uint64_t i = 0; i < c.fill; i++)
      model.push_back((char)('a' + i % 26));
    wb_put(&b, model.data(), model.size());
    wb_consume(&b, c.consume);
    model.erase(0, c.consume);
    std::string more(c.add, 'Z');
    wb_put(&b, more.data(), more.size());
    if (model.size() + more.size() > c.limit) {
      EXPECT_EQ(b.failed, 1);
      EXPECT_EQ(std::string((char *)b.data, b.len), model);
    } else {
      model += more;
      EXPECT_EQ(b.failed, 0);
      EXPECT_EQ(std::string((char *)b.data, b.len), model);
      EXPECT_EQ(b.head + b.cap, c.want_block);
    }
    wb_free(&b);
  }
}

// A queue that is appended to and consumed from in uneven steps, against a
// plain string: contents, the limit and the block bound hold at every step.
TEST(Wbuf, QueueMatchesModelUnderMixedTraffic) {
  const uint64_t limits[] = {1000, 65536 + 777, 300000};
  for (uint64_t limit : limits) {
    SCOPED_TRACE(limit);
    std::mt19937 rng((uint32_t)limit);
    wbuf b;
    wb_init(&b, limit);
    std::string model;
    uint32_t next = 0;
    for (int step = 0; step < 4000; step++) {
      uint64_t n = rng() % (limit / 3 + 1);
      if (rng() % 2) {
        std::string add;
        for (uint64_t i = 0; i < n; i++)
          add.push_back((char)(next++ % 251));
        if (model.size() + add.size() <= limit) {
          wb_put(&b, add.data(), add.size());
          model += add;
        } else {
          // Room reserved but not written must not change the contents.
          EXPECT_EQ(wb_reserve(&b, limit - model.size()), 0);
        }
      } else {
        wb_consume(&b, n);
        model.erase(0, n);
      }
      ASSERT_EQ(b.failed, 0);
      ASSERT_EQ(b.len, model.size());
      ASSERT_LE(b.head + b.cap, limit);
      ASSERT_LE(b.len, b.cap);
      ASSERT_TRUE(b.len == 0 || memcmp(b.data, model.data(), b.len) == 0) << "step " << step;
    }
    wb_free(&b);
  }
}

// Writing in place after a reservation, as the packet layer and the program
// pipes do, lands behind the live bytes even after a consume.
TEST(Wbuf, ReserveThenWriteInPlaceAfterConsume) {
  wbuf b;
  wb_init(&b, 1024);
  wb_put(&b, "0123456789", 10);
  wb_consume(&b, 7);
  ASSERT_EQ(wb_reserve(&b, 1000), 0);
  ASSERT_LE(b.len + 1000, b.cap);
  memcpy(b.data + b.len, "abc", 3);
  b.len += 3;
  EXPECT_EQ(std::string((char *)b.data, b.len), "789abc");
  EXPECT_EQ(wb_reserve(&b, 1024 - 6 + 1), -1);
  EXPECT_EQ(b.failed, 1);
  wb_free(&b);
}

// Large blocks are pages of their own: freed, they are no longer mapped, so
// the memory is back with the system and not in an allocator's cache.
TEST(Wbuf, LargeBlockIsUnmappedOnFree) {
  long page = sysconf(_SC_PAGESIZE);
  wbuf b;
  wb_init(&b, WB_QUEUE_LIMIT);
  std::vector<uint8_t> fill(2 * WB_MAP_MIN, 0x5a);
  wb_put(&b, fill.data(), fill.size());
  wb_consume(&b, 1000);  // the front stays part of the block, and is wiped with it
  ASSERT_EQ(b.failed, 0);
  uint8_t *base = b.data - b.head;
  ASSERT_EQ((uintptr_t)base % (uintptr_t)page, 0u);
  unsigned char vec[1];
  EXPECT_EQ(mincore(base, (size_t)page, vec), 0);
  wb_free(&b);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.head, 0u);
  errno = 0;
  EXPECT_EQ(mincore(base, (size_t)page, vec), -1);
  EXPECT_EQ(errno, ENOMEM);
}

// A queue holding a few bytes is on pages of its own too, not in the heap
// arena of the thread that filled it.
TEST(Wbuf, SmallQueueBlockIsUnmappedOnFree) {
  long page = sysconf(_SC_PAGESIZE);
  wbuf b;
  wb_init(&b, WB_QUEUE_LIMIT);
  wb_put(&b, "SSH-2.0-x\r\n", 11);
  ASSERT_EQ(b.failed, 0);
  ASSERT_EQ((uintptr_t)b.data % (uintptr_t)page, 0u);
  uint8_t *base = b.data;
  unsigned char vec[1];
  EXPECT_EQ(mincore(base, (size_t)page, vec), 0);
  wb_free(&b);
  errno = 0;
  EXPECT_EQ(mincore(base, (size_t)page, vec), -1);
  EXPECT_EQ(errno, ENOMEM);
  // A message buffer stays on the heap.
  wb_init(&b, 4096);
  wb_put(&b, "x", 1);
  EXPECT_EQ(b.cap, 256u);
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
