// The connection loop and the output path: what wakes a step, the back-pressure
// of program pipes, the send queue's bound on channel output, and the memory a
// finished channel or connection gives back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "buf/wbuf.h"
#include "conn/chan_exec.h"
#include "conn/channel.h"
#include "conn/conn.h"
#include "conn/timers.h"
#include "conn/packet.h"
#include "conn/ssh_proto.h"
#include "exec/proc.h"
#include "exec/sandbox.h"
#include "plat/plat.h"
#include "server/lifecycle.h"
#include "state/state.h"
#include "testutil.h"

namespace {

// Unprotected packets cut from a byte stream: the payloads, and how many
// bytes of the stream they used.
std::vector<tu::bytes> cut_packets(const uint8_t *p, size_t n, size_t *used) {
  std::vector<tu::bytes> out;
  size_t at = 0;
  while (at + 5 <= n) {
    uint32_t len = get_u32be(p + at);
    if (at + 4 + len > n)
      break;
    uint8_t pad = p[at + 4];
    out.emplace_back(p + at + 5, p + at + 5 + (len - pad - 1));
    at += 4 + len;
  }
  *used = at;
  return out;
}

// The data bytes of the CHANNEL_DATA payloads among msgs, in order.
std::string channel_data(const std::vector<tu::bytes> &msgs) {
  std::string data;
  for (const tu::bytes &m : msgs) {
    if (m.empty() || m[0] != SSH_MSG_CHANNEL_DATA)
      continue;
    uint32_t n = get_u32be(m.data() + 5);
    data.append((const char *)m.data() + 9, n);
  }
  return data;
}

// An authenticated connection on one end of a socket pair, with channel 0
// open towards a client that gave a window of 4 GiB.
class Loop : public ::testing::Test {
 protected:
  tu::fake_conn fc{"alice"};
  conn *c = fc.c;
  chan *ch = &fc.c->chans[0];
  int sv[2] = {-1, -1};
  std::string dir;
  uint8_t buf[CONN_RECV_CHUNK];

  void SetUp() override {
    g_init();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(plat_sock_nonblock(sv[0]), 0);
    c->fd = sv[0];
    ch->in_use = 1;
    ch->peer_id = 7;
    ch->peer_window = 0xFFFFFFFFu;
    ch->peer_max_packet = CHAN_MAX_PACKET;
    wb_init(&ch->out_buf, CHAN_OUT_LIMIT);
    wb_init(&ch->err_buf, CHAN_ERR_LIMIT);
    dir = tu::make_temp_dir("loop");
  }
  void TearDown() override {
    chan_release(c, ch);
    close(sv[0]);
    close(sv[1]);
    c->fd = -1;
    tu::rm_rf(dir);
  }

  void start_sh(const char *script) {
    char(*argv)[EXEC_ARG_SIZE] = (char(*)[EXEC_ARG_SIZE])calloc(EXEC_MAX_ARGS, EXEC_ARG_SIZE);
    snprintf(argv[0], EXEC_ARG_SIZE, "/bin/sh");
    snprintf(argv[1], EXEC_ARG_SIZE, "-c");
    snprintf(argv[2], EXEC_ARG_SIZE, "%s", script);
    char why[256] = "";
    // The scratch folder is the one share root, as the policy would give it.
    sandbox_roots *roots = (sandbox_roots *)calloc(1, sizeof *roots);
    roots->count = 1;
    roots->fd[0] = open(dir.c_str(), O_PATH | O_CLOEXEC);
    ch->exec = exec_spawn(argv, 3, dir.c_str(), nullptr, roots, why, sizeof why);
    close(roots->fd[0]);
    free(roots);
    free(argv);
    ASSERT_NE(ch->exec, nullptr) << why;
    ch->kind = CHAN_KIND_PROG;
    ch->exec_start_ms = (int64_t)plat_now_ms();
  }

  std::string wire;  // what the client end has read so far

  // Reads what the client end holds now; the packets of everything read.
  std::vector<tu::bytes> client_reads() {
    char tmp[65536];
    for (int i = 0; i < 10000; i++) {
      ssize_t n = recv(sv[1], tmp, sizeof tmp, MSG_DONTWAIT);
      if (n <= 0)
        break;
      wire.append(tmp, (size_t)n);
    }
    size_t used = 0;
    return cut_packets((const uint8_t *)wire.data(), wire.size(), &used);
  }
};

// The child writes and stays alive: a single step with a long time-out must be
// woken by the pipe and deliver the bytes, not sleep on the socket alone.
TEST_F(Loop, ProgramOutputWakesTheStep) {
  start_sh("printf hello; exec sleep 30");
  pollfd p = {ch->exec->out_fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "the child wrote nothing";
  int32_t woke = conn_step(c, buf, 30000);
  EXPECT_TRUE(woke & CONN_WOKE_PROGRAM) << woke;
  EXPECT_EQ(channel_data(client_reads()), "hello");
}

// A pipe is in the poll set only while a pass would read it; otherwise a full
// buffer would wake the loop without end.
TEST_F(Loop, PipesArePolledOnlyWhileTheBuffersHaveRoom) {
  start_sh("exec sleep 30");
  struct {
    uint64_t out_len, err_len;
    int32_t want;
  } rows[] = {
      {0, 0, 2},
      {EXEC_BACKPRESSURE - 1, 0, 2},
      {EXEC_BACKPRESSURE, 0, 0},
      {0, EXEC_BACKPRESSURE, 0},
  };
  std::vector<uint8_t> fill(EXEC_BACKPRESSURE, 'f');
  for (auto &r : rows) {
    SCOPED_TRACE(std::to_string(r.out_len) + "/" + std::to_string(r.err_len));
    wb_reset(&ch->out_buf);
    wb_reset(&ch->err_buf);
    wb_put(&ch->out_buf, fill.data(), r.out_len);
    wb_put(&ch->err_buf, fill.data(), r.err_len);
    int32_t fds[2 * CHAN_SLOTS];
    int32_t n = conn_exec_fds(c, fds, 2 * CHAN_SLOTS);
    ASSERT_EQ(n, r.want);
    if (n == 2) {
      EXPECT_EQ(fds[0], ch->exec->out_fd);
      EXPECT_EQ(fds[1], ch->exec->err_fd);
    }
  }
  ch->exec_done = 1;
  wb_reset(&ch->out_buf);
  int32_t fds[2];
  EXPECT_EQ(conn_exec_fds(c, fds, 2), 0) << "an ended child's pipes are not polled";
}

// A fast program and a client that stops reading: the pipe stays out of the
// poll set, nothing is read past the threshold, and the step times out.
TEST_F(Loop, FullBufferLeavesTheProgramWaiting) {
  ch->peer_window = 0;
  start_sh("exec yes");
  for (int i = 0; i < 200 && ch->out_buf.len < EXEC_BACKPRESSURE; i++)
    ASSERT_GE(conn_step(c, buf, 1000), 0);
  ASSERT_EQ(ch->out_buf.len, EXEC_BACKPRESSURE);
  EXPECT_EQ(conn_step(c, buf, 20), 0) << "nothing to wait for but the time-out";
  EXPECT_EQ(ch->out_buf.len, EXEC_BACKPRESSURE);
  EXPECT_FALSE(ch->exec_done);
}

// Channel output moves into the send queue only below its bound; the rest
// follows as the queue drains, intact and in order.
TEST(SendQueue, ChannelOutputStopsAtTheBound) {
  g_init();
  tu::fake_conn fc("alice");
  conn *c = fc.c;
  chan *ch = &c->chans[0];
  ch->in_use = 1;
  ch->kind = CHAN_KIND_SUBSYS;
  ch->peer_window = 0xFFFFFFFFu;
  ch->peer_max_packet = CHAN_MAX_PACKET;
  wb_init(&ch->out_buf, CHAN_OUT_LIMIT);
  wb_init(&ch->err_buf, CHAN_ERR_LIMIT);
  std::string data(3 * CONN_SENDQ_BOUND + 12345, '\0');
  for (size_t i = 0; i < data.size(); i++)
    data[i] = (char)(i * 2654435761u >> 13);
  wb_put(&ch->out_buf, data.data(), data.size());

  std::string got;
  for (int pass = 0; pass < 100 && got.size() < data.size(); pass++) {
    conn_tick(c);
    ASSERT_FALSE(c->closed);
    EXPECT_LT(c->out.len, (uint64_t)CONN_SENDQ_BOUND + CHAN_MAX_PACKET + 64);
    // The socket takes everything queued.
    size_t used = 0;
    got += channel_data(cut_packets(c->out.data, c->out.len, &used));
    EXPECT_EQ(used, c->out.len);
    wb_consume(&c->out, used);
  }
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);

  // The bound only stops channel output: other messages still queue behind it.
  std::vector<uint8_t> fill(CONN_SENDQ_BOUND, 'q');
  wb_put(&c->out, fill.data(), fill.size());
  wbuf w;
  wb_init(&w, 300000);
  wb_u8(&w, SSH_MSG_IGNORE);
  std::vector<uint8_t> big(200000, 'i');
  wb_str(&w, big.data(), big.size());
  send_payload(c, &w);
  wb_free(&w);
  EXPECT_FALSE(c->closed);
  EXPECT_GT(c->out.len, (uint64_t)CONN_SENDQ_BOUND + big.size());
}

// Once a channel has sent its CLOSE, its buffers hold no memory; once no
// channel is left and the output is out, neither does the send queue.
TEST_F(Loop, FinishedChannelAndIdleConnectionReleaseTheirBuffers) {
  start_sh("head -c 200000 /dev/zero; exit 3");
  for (int i = 0; i < 2000 && (!ch->close_sent || c->out.len > 0); i++) {
    ASSERT_GE(conn_step(c, buf, 1000), 0);
    client_reads();
  }
  ASSERT_TRUE(ch->close_sent);
  EXPECT_EQ(ch->exit_status, 3);
  EXPECT_EQ(ch->out_buf.cap, 0u);
  EXPECT_EQ(ch->err_buf.cap, 0u);
  EXPECT_EQ(ch->out_buf.data, nullptr);
  std::vector<tu::bytes> msgs = client_reads();
  EXPECT_EQ(channel_data(msgs), std::string(200000, '\0'));

  // The client's CLOSE frees the slot; the next step leaves the queue empty
  // and small.
  chan_release(c, ch);
  ASSERT_GE(conn_step(c, buf, 0), 0);
  EXPECT_EQ(c->out.len, 0u);
  EXPECT_LE(c->out.cap, 65536u);
}

}  // namespace
