#include <gtest/gtest.h>

#include <sys/mman.h>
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

namespace {

const size_t DEEP = 256 * 1024;

struct stack_probe {
  uintptr_t deep_page;   // a page of the deep frame, dead once it has returned
  int deep_resident;     // that page while the frame was live
  int after_trim;        // and after plat_stack_trim
  uint64_t kept;         // a value of the caller's frame, read after the trim
};

// Touches DEEP bytes of stack below the caller and remembers one page of it.
__attribute__((noinline)) void s_go_deep(stack_probe *sp) {
  volatile uint8_t big[DEEP];
  for (size_t i = 0; i < DEEP; i += 512)
    big[i] = (uint8_t)i;
  long page = sysconf(_SC_PAGESIZE);
  sp->deep_page = ((uintptr_t)&big[DEEP / 2]) & ~(uintptr_t)(page - 1);
  unsigned char v = 0;
  sp->deep_resident = mincore((void *)sp->deep_page, (size_t)page, &v) == 0 ? (v & 1) : -1;
}

void *s_trim_thread(void *arg) {
  stack_probe *sp = (stack_probe *)arg;
  volatile uint64_t mine = 0x1122334455667788ull;
  s_go_deep(sp);
  plat_stack_trim();
  unsigned char v = 1;
  long page = sysconf(_SC_PAGESIZE);
  sp->after_trim = mincore((void *)sp->deep_page, (size_t)page, &v) == 0 ? (v & 1) : -1;
  sp->kept = mine;
  return nullptr;
}

}  // namespace

// The pages a deep call touched go back; the caller's own frame stays intact.
TEST(Plat, StackTrimDropsDeadDeepPagesOnly) {
  stack_probe sp;
  memset(&sp, 0, sizeof sp);
  plat_thread t;
  ASSERT_EQ(plat_thread_start(&t, s_trim_thread, &sp, 0), 0);
  plat_thread_join(t);
  EXPECT_EQ(sp.deep_resident, 1);
  EXPECT_EQ(sp.after_trim, 0);
  EXPECT_EQ(sp.kept, 0x1122334455667788ull);
}

// On the main thread it does nothing: that stack belongs to the host.
TEST(Plat, StackTrimLeavesTheMainThreadAlone) {
  stack_probe sp;
  memset(&sp, 0, sizeof sp);
  s_go_deep(&sp);
  plat_stack_trim();
  unsigned char v = 0;
  ASSERT_EQ(mincore((void *)sp.deep_page, (size_t)sysconf(_SC_PAGESIZE), &v), 0);
  EXPECT_EQ(v & 1, 1);
}

TEST(Plat, MappedBlockIsZeroedAndGoesBack) {
  const uint64_t n = 3 * 65536 + 100;
  uint8_t *p = (uint8_t *)plat_map(n);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[n - 1], 0);
  p[n - 1] = 7;
  plat_unmap(p, n);
  unsigned char v;
  EXPECT_EQ(mincore(p, 4096, &v), -1);
  EXPECT_EQ(plat_map(0), nullptr);
}
