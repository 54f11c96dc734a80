#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "plat/plat.h"

TEST(Plat, PollReportsHangupAsReadableWhateverWasAsked) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(plat_poll1(sv[0], 1, 0), 0);  // nothing to read yet
  EXPECT_EQ(plat_poll1(sv[0], 2, 0), 2);  // writable
  EXPECT_EQ(plat_poll1(sv[0], 0, 0), 0);  // only errors/hang-ups count with mask 0
  close(sv[1]);
  EXPECT_EQ(plat_poll1(sv[0], 0, 100) & 1, 1);
  EXPECT_EQ(plat_poll1(sv[0], 2, 100) & 1, 1);
  close(sv[0]);
}

TEST(Plat, PollOnInvalidDescriptorIsNothingReady) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[0]);
  close(sv[1]);
  EXPECT_EQ(plat_poll1(sv[0], 3, 0), 0);
}

TEST(Plat, NonblockAndWouldBlock) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(plat_sock_nonblock(sv[0]), 0);
  char c;
  EXPECT_LT(recv(sv[0], &c, 1, 0), 0);
  EXPECT_EQ(plat_would_block(), 1);
  EXPECT_EQ(plat_sock_nonblock(-1), -1);
  plat_sock_close(sv[0]);
  plat_sock_close(sv[1]);
  plat_sock_close(-1);  // ignored
}

static void *set_flag(void *p) {
  *(int *)p = 1;
  return nullptr;
}

TEST(Plat, ThreadStartJoinableAndDetached) {
  int flag = 0;
  plat_thread t;
  memset(&t, 0, sizeof t);
  ASSERT_EQ(plat_thread_start(&t, set_flag, &flag, 0), 0);
  plat_thread_join(t);
  EXPECT_EQ(flag, 1);

  plat_thread untouched;
  memset(&untouched, 0x5c, sizeof untouched);
  static int flag2 = 0;
  ASSERT_EQ(plat_thread_start(&untouched, set_flag, &flag2, 1), 0);
  unsigned char *b = (unsigned char *)&untouched;
  for (size_t i = 0; i < sizeof untouched; i++)
    EXPECT_EQ(b[i], 0x5c);
  for (int i = 0; i < 200 && !__atomic_load_n(&flag2, __ATOMIC_SEQ_CST); i++)
    plat_sleep_ms(5);
  EXPECT_EQ(__atomic_load_n(&flag2, __ATOMIC_SEQ_CST), 1);
}

TEST(Plat, MonotonicClockMovesForward) {
  uint64_t a = plat_now_ms();
  plat_sleep_ms(20);
  uint64_t b = plat_now_ms();
  EXPECT_GE(b, a + 20);
  EXPECT_EQ(plat_net_init(), 0);
}
