// Event log ring, the stderr mirror and the last-error text.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quelmo.h"
#include "state/log.h"
#include "state/version.h"

// Must stay the first test of this file: nothing has failed yet in this process.
TEST(LastError, EmptyBeforeAnyFailureThenSticky) {
  EXPECT_STREQ(quelmo_last_error(), "");
  EXPECT_EQ(quelmo_set_limits(0, 1, 1), -1);
  EXPECT_STREQ(quelmo_last_error(), "set_limits: out of range");
  EXPECT_EQ(quelmo_set_limits(16, 600, 60), 0);
  EXPECT_STREQ(quelmo_last_error(), "set_limits: out of range");
}

TEST(LastError, TruncatedTo511Characters) {
  std::string big(700, 'e');
  set_err("%s", big.c_str());
  EXPECT_EQ(std::string(quelmo_last_error()), big.substr(0, 511));
}

TEST(Version, Text) {
  EXPECT_STREQ(quelmo_version(), QM_VERSION_TEXT);
}

TEST(LogRing, KeepsTheNewest256InOrder) {
  for (int i = 1; i <= 300; i++)
    slog("ring line %d", i);
  EXPECT_EQ(quelmo_log_count(), 256);
  EXPECT_STREQ(quelmo_log_line(0), "ring line 45");
  EXPECT_STREQ(quelmo_log_line(255), "ring line 300");
  slog("ring line 301");
  EXPECT_EQ(quelmo_log_count(), 256);
  EXPECT_STREQ(quelmo_log_line(0), "ring line 46");
  EXPECT_STREQ(quelmo_log_line(255), "ring line 301");
}

TEST(LogRing, OutOfRangeIndexGivesEmptyText) {
  slog("something");
  for (int32_t i : {-1, 256, quelmo_log_count(), INT32_MIN, INT32_MAX}) {
    const char *s = quelmo_log_line(i);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "") << "index " << i;
  }
}

TEST(LogRing, LongLineCutTo319InRingAndMirror) {
  std::string big(400, 'x');
  testing::internal::CaptureStderr();
  EXPECT_EQ(quelmo_log_to_stderr(5), 0);
  slog("%s", big.c_str());
  quelmo_log_to_stderr(0);
  slog("not mirrored");
  std::string err = testing::internal::GetCapturedStderr();
  int32_t n = quelmo_log_count();
  EXPECT_EQ(std::string(quelmo_log_line(n - 2)), big.substr(0, 319));
  EXPECT_EQ(err, "quelmo: " + big.substr(0, 319) + "\n");
}

TEST(LogRing, MirrorFormat) {
  testing::internal::CaptureStderr();
  quelmo_log_to_stderr(1);
  slog("connect %s", "10.0.0.1");
  slog("stopped");
  quelmo_log_to_stderr(0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "quelmo: connect 10.0.0.1\nquelmo: stopped\n");
}

// Lines appended from several threads at once arrive whole, none lost or torn.
TEST(LogRing, ConcurrentAppendsStayWhole) {
  const int threads = 4, per = 64;  // 256 lines: exactly one full ring
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([t] {
      for (int i = 0; i < per; i++)
        slog("thread %d line %03d %s", t, i, std::string(200, (char)('a' + t)).c_str());
    });
  for (auto &th : ts)
    th.join();
  std::vector<int> next(threads, 0);
  for (int32_t i = 0; i < quelmo_log_count(); i++) {
    int t = -1, k = -1;
    ASSERT_EQ(sscanf(quelmo_log_line(i), "thread %d line %d", &t, &k), 2) << quelmo_log_line(i);
    ASSERT_TRUE(t >= 0 && t < threads);
    EXPECT_EQ(k, next[t]++) << "lines of one thread keep their order";
    char want[320];
    snprintf(want, sizeof want, "thread %d line %03d %s", t, k,
             std::string(200, (char)('a' + t)).c_str());
    EXPECT_STREQ(quelmo_log_line(i), want);
  }
  for (int t = 0; t < threads; t++)
    EXPECT_EQ(next[t], per);
}
