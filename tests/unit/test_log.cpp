// Event log ring, the stderr mirror and the last-error text.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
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

// ---- the pushed log ----

namespace {

struct pushed {
  std::mutex mu;
  std::vector<std::string> lines;
  int32_t ring_count_seen = -1;  // what quelmo_log_count() said from inside the callback
};

void collect(const char *line, void *user) {
  pushed *p = (pushed *)user;
  // With LOGMU still held this would never return.
  int32_t n = quelmo_log_count();
  std::lock_guard<std::mutex> g(p->mu);
  p->ring_count_seen = n;
  p->lines.push_back(line);
}

}  // namespace

TEST(LogCallback, EveryLineInOrderFromSeveralThreadsWithNoLockHeld) {
  pushed got;
  ASSERT_EQ(quelmo_set_log_callback(collect, &got), 0);
  const int threads = 6, per = 200;  // more than the ring holds
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([t] {
      for (int i = 0; i < per; i++)
        slog("push %d %03d", t, i);
    });
  for (auto &th : ts)
    th.join();
  ASSERT_EQ(quelmo_set_log_callback(nullptr, nullptr), 0);

  ASSERT_EQ(got.lines.size(), (size_t)(threads * per)) << "none lost, though the ring dropped most";
  std::vector<int> next(threads, 0);
  for (const std::string &l : got.lines) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(l.c_str(), "push %d %d", &t, &i), 2) << l;
    ASSERT_TRUE(t >= 0 && t < threads) << l;
    EXPECT_EQ(i, next[t]++) << "lines of one thread arrive in their order";
  }
  EXPECT_EQ(got.ring_count_seen, 256) << "the callback ran after the line was in the ring";

  slog("after off");
  EXPECT_EQ(got.lines.size(), (size_t)(threads * per)) << "NULL turns it off";
  EXPECT_STREQ(quelmo_log_line(quelmo_log_count() - 1), "after off") << "the ring goes on";
}

TEST(LogCallback, LineAsTheRingHoldsIt) {
  pushed got;
  quelmo_set_log_callback(collect, &got);
  std::string big(400, 'y');
  slog("%s", big.c_str());
  quelmo_set_log_callback(nullptr, nullptr);
  ASSERT_EQ(got.lines.size(), 1u);
  EXPECT_EQ(got.lines[0], big.substr(0, 319));
  EXPECT_EQ(got.lines[0], quelmo_log_line(quelmo_log_count() - 1));
}

// A line logged from inside the callback (the host calling a function that
// logs) goes to the ring; passing it on would recurse without end.
namespace {
int s_nested_calls;
void log_inside(const char *, void *) {
  s_nested_calls++;
  slog("logged inside the callback");
}
}  // namespace

TEST(LogCallback, LinesLoggedInsideTheCallbackReachOnlyTheRing) {
  s_nested_calls = 0;
  quelmo_set_log_callback(log_inside, nullptr);
  slog("outer");
  quelmo_set_log_callback(nullptr, nullptr);
  EXPECT_EQ(s_nested_calls, 1);
  int32_t n = quelmo_log_count();
  EXPECT_STREQ(quelmo_log_line(n - 2), "outer");
  EXPECT_STREQ(quelmo_log_line(n - 1), "logged inside the callback");
}

// Replacing the callback returns only once a call of the old one on another
// thread has left it, so the host may free the old user_ptr then; a callback
// replacing itself does not wait for itself.
namespace {
std::atomic<int> s_inside{0};
std::atomic<bool> s_release{false};
// Holds only its first call: lines logged before the replacement took effect pass.
void slow_cb(const char *, void *) {
  int first = 0;
  if (!s_inside.compare_exchange_strong(first, 1))
    return;
  for (int i = 0; i < 2000 && !s_release; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  s_inside = 2;
}
void self_off(const char *, void *user) {
  quelmo_set_log_callback(nullptr, nullptr);
  (*(int *)user)++;
}
}  // namespace

TEST(LogCallback, ReplacementWaitsForCallsOfTheOldCallback) {
  s_inside = 0;
  s_release = false;
  quelmo_set_log_callback(slow_cb, nullptr);
  std::thread logger([] { slog("slow line"); });
  for (int i = 0; i < 2000 && s_inside == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(s_inside.load(), 1);

  std::atomic<bool> replaced{false};
  pushed got;
  std::thread setter([&] {
    quelmo_set_log_callback(collect, &got);
    replaced = true;
  });
  // Lines logged meanwhile already go to the new callback: only the old calls are waited for.
  for (int i = 0; i < 2000 && got.lines.empty(); i++) {
    slog("while replacing");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(replaced.load()) << "returned while the old callback still ran";
  s_release = true;
  setter.join();
  logger.join();
  EXPECT_EQ(s_inside.load(), 2) << "the old callback had left when the replacement returned";
  quelmo_set_log_callback(nullptr, nullptr);
  EXPECT_FALSE(got.lines.empty()) << "the new callback took lines before the old one left";

  int calls = 0;
  quelmo_set_log_callback(self_off, &calls);
  slog("turns itself off");
  slog("not passed on");
  EXPECT_EQ(calls, 1);
}
