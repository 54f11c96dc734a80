// Client allow-list, pre-authentication rate limit, failure back-off and
// lockout, and the limit setters. The clock is driven through the *_at functions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <string>

#include "quelmo.h"
#include "state/admission.h"
#include "state/log.h"
#include "state/state.h"

namespace {

struct Addr {
  uint8_t b[16];
};

// "1.2.3.4" becomes ::ffff:1.2.3.4; anything else is read as IPv6.
Addr A(const char *text) {
  Addr a;
  memset(a.b, 0, 16);
  // The mapped prefix is laid down before parsing because the IPv4 parse writes bytes 12 to 15
  // only. If the text is not IPv4, a successful IPv6 parse overwrites all 16 bytes, prefix
  // included.
  a.b[10] = a.b[11] = 0xff;
  if (inet_pton(AF_INET, text, a.b + 12) != 1) {
    int ok = inet_pton(AF_INET6, text, a.b);
    // This has to be EXPECT: a fatal ASSERT returns void, which does not compile in a function
    // that returns Addr.
    EXPECT_EQ(ok, 1) << text;
  }
  return a;
}

// Times passed to the *_at functions are in milliseconds and are written as offsets from this
// value.
const uint64_t T0 = 50000000;  // an arbitrary monotonic reading

class Admission : public ::testing::Test {
 protected:
  // G is shared by the whole process, so rules, buckets and failure counts would leak from one
  // test into the next without this reset. The limits and the refusal counter are not reset: tests
  // that change limits end by setting the usual values again, and refusals are compared with a
  // starting count.
  void SetUp() override {
    g_init();
    pthread_mutex_lock(&G.mutex);
    memset(G.cidr_rules, 0, sizeof G.cidr_rules);
    G.cidr_count = 0;
    memset(G.rate_table, 0, sizeof G.rate_table);
    memset(G.fail_table, 0, sizeof G.fail_table);
    pthread_mutex_unlock(&G.mutex);
  }
  static int32_t refused_total() { return (int32_t)quelmo_rate_refused(); }
};

}  // namespace

// Must run first in this process: a setter before anything else still finds
// the defaults in place, and they are never written again.
TEST(Defaults, SetterBeforeAnythingElse) {
  // Called before any g_init in this test, so the untouched fields checked below show that the
  // defaults were loaded before the three new values were stored.
  ASSERT_EQ(quelmo_set_limits(3, 7, 9), 0);
  pthread_mutex_lock(&G.mutex);
  // Checks made while the mutex is held use EXPECT, because a failing ASSERT would return from the
  // test and leave the mutex locked for every later test.
  EXPECT_EQ(G.max_conns, 3);
  EXPECT_EQ(G.idle_timeout_s, 7);
  EXPECT_EQ(G.login_grace_s, 9);
  EXPECT_EQ(G.exec_timeout_ms, 30000);
  EXPECT_EQ(G.exec_output_cap, 16777216);
  EXPECT_EQ(G.rekey_bytes, 1073741824);
  EXPECT_EQ(G.rekey_seconds, 3600);
  pthread_mutex_unlock(&G.mutex);
  // A repeated g_init must not load the defaults again, or the 3 set above would be lost.
  g_init();
  pthread_mutex_lock(&G.mutex);
  EXPECT_EQ(G.max_conns, 3);
  pthread_mutex_unlock(&G.mutex);
  // Later tests run in the same process, so the small limits are replaced here.
  EXPECT_EQ(quelmo_set_limits(16, 600, 60), 0);
}

// ---- allow-list parsing ----

TEST_F(Admission, CidrTextRules) {
  struct Case {
    const char *text;
    int rc;
    const char *err;  // expected error text when rc != 0
  } cases[] = {
      {"10.0.0.0/8", 0, ""},
      {"10.0.0.0", 0, ""},
      {"::/0", 0, ""},
      {"2001:db8::/32", 0, ""},
      {"::ffff:10.0.0.0/104", 0, ""},
      {"0.0.0.0/0", 0, ""},
      {"10.0.0.0/32", 0, ""},
      {"::/128", 0, ""},
      {"10.0.0.0/33", -1, "cidr: bad prefix length"},
      {"::/129", -1, "cidr: bad prefix length"},
      {"10.0.0.0/", -1, "cidr: bad prefix length"},
      // A typo must not become a /0 rule that admits everyone.
      {"10.0.0.0/x", -1, "cidr: bad prefix length"},
      {"10.0.0.0/ 8", -1, "cidr: bad prefix length"},
      {"10.0.0.0/8x", -1, "cidr: bad prefix length"},
      {"10.0.0.0/-1", -1, "cidr: bad prefix length"},
      {"10.0.0.0/+8", -1, "cidr: bad prefix length"},
      {"10.0.0.0/8/8", -1, "cidr: bad prefix length"},
      {"10.0.0.0/0008", 0, ""},
      {"10.0.0.0/99999999999", -1, "cidr: bad prefix length"},
      {"10.0.0/8", -1, "cidr: bad address '10.0.0'"},
      {"host.example/8", -1, "cidr: bad address 'host.example'"},
      {"", -1, "cidr: bad address ''"},
      {"/8", -1, "cidr: bad address ''"},
  };
  for (const Case &c : cases) {
    // Seeds the error text so that a message left by the previous case cannot satisfy the check
    // for this one.
    set_err("untouched");
    // Read again for each case because accepted rules stay in the list. The table above adds nine,
    // well below the 32 that would make a valid rule fail.
    int32_t before = G.cidr_count;
    EXPECT_EQ(quelmo_allow_cidr(c.text), c.rc) << c.text;
    if (c.rc != 0) {
      EXPECT_STREQ(quelmo_last_error(), c.err) << c.text;
      EXPECT_EQ(G.cidr_count, before) << "a refused rule leaves the list unchanged: " << c.text;
    }
  }
}

TEST_F(Admission, CidrArgumentLength) {
  EXPECT_EQ(quelmo_allow_cidr(nullptr), -1);
  EXPECT_STREQ(quelmo_last_error(), "cidr: bad argument");
  std::string t79 = "0000:0000:0000:0000:0000:0000:0000:0000/128";
  // The text is 43 characters long, so 36 zeros bring it to exactly 79. The first group then has
  // 40 digits, which no IPv6 parser takes, so the call still fails but for a different reason.
  t79 = std::string(79 - t79.size(), '0') + t79;  // leading zeros make it invalid as an address
  EXPECT_EQ(quelmo_allow_cidr(t79.c_str()), -1);
  EXPECT_STRNE(quelmo_last_error(), "cidr: bad argument") << "79 characters pass the length check";
  // One character longer is the first length refused outright, with the same message as a null
  // pointer.
  std::string t80(80, '1');
  EXPECT_EQ(quelmo_allow_cidr(t80.c_str()), -1);
  EXPECT_STREQ(quelmo_last_error(), "cidr: bad argument");
}

TEST_F(Admission, CidrStoredForm) {
  ASSERT_EQ(quelmo_allow_cidr("192.168.1.7/24"), 0);
  ASSERT_EQ(quelmo_allow_cidr("2001:db8::1/48"), 0);
  ASSERT_EQ(quelmo_allow_cidr("10.1.2.3"), 0);
  EXPECT_EQ(memcmp(G.cidr_rules[0].addr, A("192.168.1.7").b, 16), 0) << "host bits stay as written";
  // An IPv4 prefix counts from the start of the mapped form, so 96 is added: 24 + 96 = 120. IPv6
  // prefixes are stored as given.
  EXPECT_EQ(G.cidr_rules[0].prefix_bits, 120);
  EXPECT_EQ(memcmp(G.cidr_rules[1].addr, A("2001:db8::1").b, 16), 0);
  EXPECT_EQ(G.cidr_rules[1].prefix_bits, 48);
  // Without a slash the rule covers a single address, so all 128 bits count.
  EXPECT_EQ(G.cidr_rules[2].prefix_bits, 128);
}

TEST_F(Admission, CidrTableFull) {
  for (int i = 0; i < 32; i++)
    ASSERT_EQ(quelmo_allow_cidr("10.0.0.0/8"), 0) << "duplicates are not detected";
  // A full table has its own return code, -5, distinct from the -1 for a malformed rule.
  EXPECT_EQ(quelmo_allow_cidr("11.0.0.0/8"), -5);
  EXPECT_STREQ(quelmo_last_error(), "cidr: table full");
  EXPECT_EQ(quelmo_allow_cidr("11.0.0.0/40"), -1) << "a malformed rule reports its own fault first";
  EXPECT_STREQ(quelmo_last_error(), "cidr: bad prefix length");
  EXPECT_EQ(quelmo_clear_cidr(), 0);
  EXPECT_EQ(quelmo_allow_cidr("11.0.0.0/8"), 0);
}

// ---- allow-list matching ----

TEST_F(Admission, EmptyListAdmitsLoopbackOnly) {
  for (const char *ok : {"127.0.0.1", "127.255.0.9", "::1"})
    EXPECT_TRUE(addr_allowed(A(ok).b)) << ok;
  for (const char *no : {"10.0.0.1", "128.0.0.1", "::2", "fe80::1", "::", "0.0.0.0", "::127.0.0.1"})
    EXPECT_FALSE(addr_allowed(A(no).b)) << no;
}

TEST_F(Admission, RuleMatching) {
  struct Case {
    const char *rule;
    const char *addr;
    bool allowed;
  } cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0", "10.0.0.0", true},
      {"10.0.0.0", "10.0.0.1", false},
      {"192.168.1.7/24", "192.168.1.200", true},
      {"192.168.1.7/24", "192.168.2.7", false},
      {"10.0.0.0/9", "10.127.255.255", true},
      {"10.0.0.0/9", "10.128.0.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "203.0.113.9", true},
      {"::ffff:10.0.0.0/104", "10.9.8.7", true},
      {"::ffff:10.0.0.0/104", "11.9.8.7", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"2001:db8::5", "2001:db8::5", true},
      {"2001:db8::5", "2001:db8::4", false},
  };
  for (const Case &c : cases) {
    // Each case must be judged by its own rule alone; an earlier ::/0 would admit every later
    // address.
    quelmo_clear_cidr();
    ASSERT_EQ(quelmo_allow_cidr(c.rule), 0) << c.rule;
    EXPECT_EQ(addr_allowed(A(c.addr).b) != 0, c.allowed) << c.rule << " vs " << c.addr;
  }
}

TEST_F(Admission, FirstMatchingRuleOfSeveral) {
  ASSERT_EQ(quelmo_allow_cidr("192.0.2.0/24"), 0);
  ASSERT_EQ(quelmo_allow_cidr("198.51.100.0/24"), 0);
  // This address matches only the second rule, so a miss on the first must not end the search.
  EXPECT_TRUE(addr_allowed(A("198.51.100.77").b));
  EXPECT_TRUE(addr_allowed(A("192.0.2.1").b));
  EXPECT_FALSE(addr_allowed(A("203.0.113.1").b));
}

// ---- rate limit ----

TEST_F(Admission, RateBucketEmptiesThenRefills) {
  Addr a = A("198.51.100.1");
  int32_t refused0 = refused_total();
  uint64_t t = T0;
  // A bucket holds 40 tokens and gains one per 50 ms. With 49 ms between attempts no gap earns a
  // token, and the leftover time is not carried over; if it were, the 1960 ms spent here would
  // have earned 39 more.
  for (int i = 0; i < 40; i++, t += 49)
    ASSERT_EQ(ip_rate_allow_at(a.b, t), 1) << "attempt " << i + 1;
  EXPECT_EQ(ip_rate_allow_at(a.b, t), 0) << "the 41st attempt in quick succession";
  EXPECT_EQ(refused_total(), refused0 + 1);
  t += 49;
  EXPECT_EQ(ip_rate_allow_at(a.b, t), 0) << "retrying within 50 ms keeps it refused";
  // 500 ms at one token per 50 ms gives 10 tokens, so the eleventh attempt is refused. That makes
  // three refusals in this test.
  t += 500;
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(ip_rate_allow_at(a.b, t), 1) << "after 500 ms: attempt " << i + 1;
  EXPECT_EQ(ip_rate_allow_at(a.b, t), 0);
  EXPECT_EQ(refused_total(), refused0 + 3);
}

TEST_F(Admission, RateBucketFullAfterAnHourOfSilence) {
  Addr a = A("198.51.100.2");
  uint64_t t = T0;
  for (int i = 0; i < 41; i++)
    ip_rate_allow_at(a.b, t);
  // An hour would earn about 72000 tokens, so the refusal after 40 attempts shows that the refill
  // is capped at the bucket size.
  t += 3600001;
  for (int i = 0; i < 40; i++)
    ASSERT_EQ(ip_rate_allow_at(a.b, t), 1) << "attempt " << i + 1;
  EXPECT_EQ(ip_rate_allow_at(a.b, t), 0);
}

TEST_F(Admission, LoopbackNeverRateLimited) {
  for (const char *lo : {"127.0.0.1", "::1"}) {
    Addr a = A(lo);
    // All 100 attempts share one instant, far beyond the 40 an ordinary address would get.
    for (int i = 0; i < 100; i++)
      ASSERT_EQ(ip_rate_allow_at(a.b, T0), 1) << lo;
  }
  for (int i = 0; i < QM_RATE_TABLE; i++)
    EXPECT_EQ(G.rate_table[i].in_use, 0) << "loopback leaves the table alone";
}

TEST_F(Admission, AddressesHaveSeparateBuckets) {
  Addr a = A("198.51.100.3"), b = A("2001:db8::3");
  for (int i = 0; i < 40; i++)
    ip_rate_allow_at(a.b, T0);
  EXPECT_EQ(ip_rate_allow_at(a.b, T0), 0);
  EXPECT_EQ(ip_rate_allow_at(b.b, T0), 1);
}

TEST_F(Admission, FullRateTableReusesOldestEntry) {
  char text[32];
  for (int i = 0; i < QM_RATE_TABLE; i++) {
    snprintf(text, sizeof text, "203.0.%d.%d", i / 200, i % 200 + 1);
    // Slot 7 gets the oldest time although it is not filled first, so reuse by age can be told
    // apart from reuse of slot 0.
    ASSERT_EQ(ip_rate_allow_at(A(text).b, T0 + (uint64_t)(i == 7 ? 0 : 100 + i)), 1);
  }
  // Entry 7 saw its latest attempt first.
  Addr victim = A("203.0.0.8"), newcomer = A("192.0.2.99");
  // The test relies on slots being filled in index order; this confirms it before the eviction is
  // tried.
  ASSERT_EQ(memcmp(G.rate_table[7].addr, victim.b, 16), 0);
  ASSERT_EQ(ip_rate_allow_at(newcomer.b, T0 + 1000), 1);
  EXPECT_EQ(memcmp(G.rate_table[7].addr, newcomer.b, 16), 0);
  // The newcomer starts with a full bucket and pays for this attempt: 40 - 1 = 39. It does not
  // inherit the evicted address's tokens.
  EXPECT_EQ(G.rate_table[7].tokens, 39);
  EXPECT_EQ(memcmp(G.rate_table[8].addr, A("203.0.0.9").b, 16), 0) << "others are kept";
}

// ---- failure back-off and lockout ----

TEST_F(Admission, BackoffGrowsWithFailures) {
  Addr a = A("192.0.2.10");
  EXPECT_EQ(ip_backoff_ms(a.b), 0) << "no failures yet";
  // Entry n is the delay after n + 1 failures: the first is free, the second costs 100 ms, and it
  // doubles up to 800 before stopping at 2000.
  const int32_t want[] = {0, 100, 200, 400, 800, 2000, 2000, 2000};
  uint64_t t = T0;
  for (int32_t w : want) {
    ip_note_fail_at(a.b, t);
    t += 1000;
    EXPECT_EQ(ip_backoff_ms(a.b), w);
  }
}

TEST_F(Admission, LockoutAfterThirtyFailuresAndItsEnd) {
  Addr a = A("192.0.2.11"), other = A("192.0.2.12");
  uint64_t t = T0;
  // Each gap is 1 ms short of 10 minutes while the whole run spans almost five hours, so the count
  // must depend on the time since the latest failure and not since the first.
  for (int i = 1; i <= 29; i++, t += 599999) {
    ip_note_fail_at(a.b, t);
    EXPECT_EQ(ip_locked_at(a.b, t), 0) << "after failure " << i;
  }
  ip_note_fail_at(a.b, t);
  EXPECT_EQ(ip_locked_at(a.b, t), 1) << "the 30th failure within 10-minute gaps locks";
  EXPECT_EQ(ip_locked_at(a.b, t + 599999), 1);
  EXPECT_EQ(ip_locked_at(a.b, t + 600000), 0) << "unlocked 10 minutes after the latest failure";
  EXPECT_EQ(ip_locked_at(other.b, t), 0) << "another address is not affected";
  EXPECT_EQ(ip_locked_at(A("127.0.0.1").b, t), 0);
}

TEST_F(Admission, LockoutAppliesToLoopbackToo) {
  Addr lo = A("127.0.0.1");
  // Loopback is exempt from the rate limit but not from this count.
  for (int i = 0; i < 30; i++)
    ip_note_fail_at(lo.b, T0 + (uint64_t)i);
  EXPECT_EQ(ip_locked_at(lo.b, T0 + 30), 1);
}

TEST_F(Admission, FailureWindowRestartsCount) {
  Addr a = A("192.0.2.13");
  ip_note_fail_at(a.b, T0);
  // The counting window includes its end, whereas a lockout has already ended at exactly 600000
  // ms.
  ip_note_fail_at(a.b, T0 + 600000);
  EXPECT_EQ(ip_backoff_ms(a.b), 100) << "exactly 10 minutes later still counts";
  // The gap is measured from the second failure: 1200001 - 600000 = 600001 ms, just past the
  // window.
  ip_note_fail_at(a.b, T0 + 1200001);
  EXPECT_EQ(ip_backoff_ms(a.b), 0) << "10 minutes and 1 ms later restarts at 1";
  ip_note_fail_at(a.b, T0 + 1200002);
  EXPECT_EQ(ip_backoff_ms(a.b), 100);
}

TEST_F(Admission, FullFailureTableReusesOldestEntry) {
  char text[32];
  for (int i = 0; i < QM_FAIL_TABLE; i++) {
    // The slot number is the last octet, so QM_FAIL_TABLE must not exceed 255 here or the text
    // stops being an address.
    snprintf(text, sizeof text, "203.0.113.%d", i + 1);
    // Three failures give each address a 200 ms delay, which makes a kept history easy to tell
    // from a lost one. Entry 5 gets the earliest times and is therefore the one to be replaced.
    for (int k = 0; k < 3; k++)
      ip_note_fail_at(A(text).b, T0 + (uint64_t)(i == 5 ? k : 1000 + i * 10 + k));
  }
  Addr victim = A("203.0.113.6"), newcomer = A("198.51.100.200");
  EXPECT_EQ(ip_backoff_ms(victim.b), 200);
  ip_note_fail_at(newcomer.b, T0 + 5000);
  EXPECT_EQ(ip_backoff_ms(victim.b), 0) << "its history is forgotten";
  EXPECT_EQ(memcmp(G.fail_table[5].addr, newcomer.b, 16), 0);
  // The reused slot starts at 1 and does not continue the victim's count of 3.
  EXPECT_EQ(G.fail_table[5].failures, 1);
  EXPECT_EQ(ip_backoff_ms(A("203.0.113.7").b), 200);
}

// ---- limit setters ----

TEST_F(Admission, SetLimitsRange) {
  // Each refused row has just one value out of range, so every bound is tested alone. Connections
  // run from 1 to 1024, and 0 is accepted for both times. The last row puts the usual limits back.
  struct Case {
    int32_t conns, idle, grace;
    int rc;
  } cases[] = {
      {1, 0, 0, 0},   {1024, 5, 5, 0}, {0, 1, 1, -1},  {1025, 1, 1, -1},
      {-1, 1, 1, -1}, {5, -1, 1, -1},  {5, 1, -1, -1}, {16, 600, 60, 0},
  };
  for (const Case &c : cases) {
    pthread_mutex_lock(&G.mutex);
    int32_t before[3] = {G.max_conns, G.idle_timeout_s, G.login_grace_s};
    pthread_mutex_unlock(&G.mutex);
    EXPECT_EQ(quelmo_set_limits(c.conns, c.idle, c.grace), c.rc)
        << c.conns << " " << c.idle << " " << c.grace;
    pthread_mutex_lock(&G.mutex);
    int32_t after[3] = {G.max_conns, G.idle_timeout_s, G.login_grace_s};
    pthread_mutex_unlock(&G.mutex);
    if (c.rc == 0) {
      EXPECT_EQ(after[0], c.conns);
      EXPECT_EQ(after[1], c.idle);
      EXPECT_EQ(after[2], c.grace);
    } else {
      EXPECT_STREQ(quelmo_last_error(), "set_limits: out of range");
      // All three are compared because a refused call must not store the values that were in
      // range.
      EXPECT_EQ(memcmp(before, after, sizeof before), 0) << "old values are kept";
    }
  }
}

TEST_F(Admission, SetRekeyLimitsRange) {
  // 16383 and 16384 sit on either side of the smallest nonzero byte limit. In the row with -1
  // seconds the byte count is valid, so only the seconds can cause the refusal. The last row
  // restores the defaults.
  struct Case {
    int64_t bytes;
    int32_t secs;
    int rc;
  } cases[] = {
      {0, 0, 0},   {16384, 1, 0},      {16383, 1, -1},    {1, 1, -1},
      {-1, 1, -1}, {INT64_MIN, 1, -1}, {1 << 20, -1, -1}, {1073741824, 3600, 0},
  };
  for (const Case &c : cases) {
    pthread_mutex_lock(&G.mutex);
    int64_t b0 = G.rekey_bytes;
    int32_t s0 = G.rekey_seconds;
    pthread_mutex_unlock(&G.mutex);
    EXPECT_EQ(quelmo_set_rekey_limits(c.bytes, c.secs), c.rc) << c.bytes << " " << c.secs;
    pthread_mutex_lock(&G.mutex);
    if (c.rc == 0) {
      EXPECT_EQ(G.rekey_bytes, c.bytes);
      EXPECT_EQ(G.rekey_seconds, c.secs);
    } else {
      EXPECT_EQ(G.rekey_bytes, b0);
      EXPECT_EQ(G.rekey_seconds, s0);
    }
    pthread_mutex_unlock(&G.mutex);
    if (c.rc != 0) {
      // The text names only the byte range, but a negative seconds value reports it too.
      EXPECT_STREQ(quelmo_last_error(), "set_rekey_limits: out of range (bytes 0 or >= 16384)");
    }
  }
}
