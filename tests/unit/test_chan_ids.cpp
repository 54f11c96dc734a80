// Channel ids, host-thread output, input pause and the drain notice, on an
// authenticated connection record without a socket (messages go in through
// handle_channel_msg, conn_tick runs the output pass), and host threads that
// race the connection thread (run under TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "conn/chan_ids.h"
#include "conn/channel.h"
#include "conn/conn.h"
#include "conn/ssh_proto.h"
#include "conn/timers.h"
#include "plat/plat.h"
#include "quelmo.h"
#include "testutil.h"

namespace {

using tu::bytes;
using tu::msg;

struct fake_conn : tu::fake_conn {
  fake_conn() : tu::fake_conn("tester") {}
  void send(uint8_t m, const msg &body = msg()) {
    rbuf r;
    rb_init(&r, body.b.data(), body.b.size());
    handle_channel_msg(c, m, &r);
  }
  // Opens channel `peer_id` and asks for the subsystem `name` on it.
  int open_subsys(uint32_t peer_id, const char *name, uint32_t window = 1 << 30) {
    send(SSH_MSG_CHANNEL_OPEN, msg().str("session").u32(peer_id).u32(window).u32(32768));
    auto r = replies();
    if (r.size() != 1 || r[0][0] != SSH_MSG_CHANNEL_OPEN_CONFIRMATION)
      return -1;
    uint32_t local = get_u32be(r[0].data() + 5);
    send(SSH_MSG_CHANNEL_REQUEST, msg().u32(local).str("subsystem").u8(0).str(name));
    return (int)local;
  }
  void data(uint32_t ch, const std::string &d) { send(SSH_MSG_CHANNEL_DATA, msg().u32(ch).str(d)); }
};

// What the client saw: channel data, window adjusts (summed) and end messages.
struct seen {
  std::string data;
  uint64_t adjusted = 0;
  std::vector<std::string> ends;
};
seen collect(const std::vector<bytes> &rs) {
  seen s;
  for (const bytes &p : rs) {
    rbuf r;
    rb_init(&r, p.data() + 1, p.size() - 1);
    rb_u32(&r);
    if (p[0] == SSH_MSG_CHANNEL_DATA) {
      uint64_t n = 0;
      const uint8_t *d = rb_str(&r, &n);
      s.data.append((const char *)d, n);
    } else if (p[0] == SSH_MSG_CHANNEL_WINDOW_ADJUST) {
      s.adjusted += rb_u32(&r);
    } else if (p[0] == SSH_MSG_CHANNEL_REQUEST) {
      uint64_t n = 0;
      const uint8_t *t = rb_str(&r, &n);
      rb_u8(&r);
      s.ends.push_back(std::string((const char *)t, n) + " " + std::to_string((int32_t)rb_u32(&r)));
    } else if (p[0] == SSH_MSG_CHANNEL_EOF) {
      s.ends.push_back("eof");
    } else if (p[0] == SSH_MSG_CHANNEL_CLOSE) {
      s.ends.push_back("close");
    } else {
      s.ends.push_back("msg " + std::to_string(p[0]));
    }
  }
  return s;
}

// ---- a recording host registered with the ops ----

struct ext_host {
  quelmo_channel *handle = nullptr;
  quelmo_channel_id id = 0;
  bool pause_on_open = false;
  bool pause_in_data = false;  // pause from inside the first data call
  std::string input;
  int eofs = 0;
  int closes = 0;
  std::vector<uint64_t> drains;
  std::string on_drain_write;  // written from the drain callback
};
ext_host X;
int s_token;

void *ext_open(const char *, quelmo_channel *ch, void *) {
  X.handle = ch;
  X.id = quelmo_channel_id_of(ch);
  if (X.pause_on_open)
    quelmo_channel_pause(X.id, 1);
  return &s_token;
}
int32_t ext_data(void *, const uint8_t *d, uint32_t n, void *) {
  if (!d) {
    X.eofs++;
    return 0;
  }
  X.input.append((const char *)d, n);
  if (X.pause_in_data) {
    X.pause_in_data = false;
    quelmo_channel_pause(X.id, 1);
  }
  return 0;
}
void ext_close(void *, void *) {
  X.closes++;
}
void ext_drain(void *, uint64_t pending, void *) {
  X.drains.push_back(pending);
  if (!X.on_drain_write.empty())
    quelmo_channel_write(X.handle, (const uint8_t *)X.on_drain_write.data(),
                         (int32_t)X.on_drain_write.size());
}

quelmo_subsys_ops ext_ops(uint32_t level) {
  quelmo_subsys_ops o;
  memset(&o, 0, sizeof o);
  o.size = sizeof o;
  o.open_cb = ext_open;
  o.data_cb = ext_data;
  o.close_cb = ext_close;
  o.drain_cb = ext_drain;
  o.drain_level = level;
  return o;
}

class ChanIds : public ::testing::Test {
 protected:
  void SetUp() override {
    X = ext_host();
    quelmo_subsys_ops o = ext_ops(1000);
    ASSERT_EQ(quelmo_register_subsystem_ops("ext", &o, nullptr), 0) << quelmo_last_error();
  }
  void TearDown() override { quelmo_unregister_subsystem("ext"); }
};

int32_t send_str(quelmo_channel_id id, const std::string &s) {
  return quelmo_channel_send(id, (const uint8_t *)s.data(), (int32_t)s.size());
}

// ---- registration ----

TEST_F(ChanIds, OpsRegistrationChecksNameTheBadValue) {
  quelmo_subsys_ops o = ext_ops(0);
  struct {
    const char *what;
    quelmo_subsys_ops ops;
    const char *name;
    const char *err;
  } cases[] = {
      {"size too small", [&] { auto x = o; x.size = 8; return x; }(), "a",
       "register_subsystem_ops: ops size 8 below"},
      {"no open", [&] { auto x = o; x.open_cb = nullptr; return x; }(), "a",
       "register_subsystem_ops: open_cb is NULL"},
      {"no data", [&] { auto x = o; x.data_cb = nullptr; return x; }(), "a",
       "register_subsystem_ops: data_cb is NULL"},
      {"level", [&] { auto x = o; x.drain_level = 16777217; return x; }(), "a",
       "register_subsystem_ops: drain_level 16777217 above 16777216"},
      {"empty name", o, "", "register_subsystem_ops: bad name"},
      {"long name", o, "0123456789012345678901234567890123456789012345678901234567890123",
       "register_subsystem_ops: bad name"},
  };
  for (auto &k : cases) {
    EXPECT_EQ(quelmo_register_subsystem_ops(k.name, &k.ops, nullptr), QUELMO_ERR_ARG) << k.what;
    EXPECT_EQ(std::string(quelmo_last_error()).rfind(k.err, 0), 0u)
        << k.what << ": " << quelmo_last_error();
  }
  EXPECT_EQ(quelmo_register_subsystem_ops("a", nullptr, nullptr), QUELMO_ERR_ARG);

  // A host built against a later header: unknown members must be zero.
  struct {
    quelmo_subsys_ops ops;
    uint64_t later;
  } grown;
  memset(&grown, 0, sizeof grown);
  grown.ops = o;
  grown.ops.size = sizeof grown;
  EXPECT_EQ(quelmo_register_subsystem_ops("grown", &grown.ops, nullptr), 0);
  grown.later = 1;
  EXPECT_EQ(quelmo_register_subsystem_ops("grown", &grown.ops, nullptr), QUELMO_ERR_ARG);
  EXPECT_NE(std::string(quelmo_last_error()).find("not zero"), std::string::npos);
  EXPECT_EQ(quelmo_unregister_subsystem("grown"), 0);
}

TEST_F(ChanIds, PlainRegistrationUnderTheSameNameDropsTheNotice) {
  // Re-registered the old way: the next channel gets no level, no notice.
  ASSERT_EQ(quelmo_register_subsystem("ext", ext_open, ext_data, ext_close, nullptr), 0);
  fake_conn f;
  ASSERT_EQ(f.open_subsys(0, "ext"), 0);
  EXPECT_EQ(f.c->chans[0].drain_level, 0u);
  std::string big(5000, 'b');
  ASSERT_EQ(quelmo_channel_write(X.handle, (const uint8_t *)big.data(), 5000), 5000);
  conn_tick(f.c);
  EXPECT_EQ(collect(f.replies()).data, big);
  EXPECT_TRUE(X.drains.empty());
}

// ---- ids ----

TEST_F(ChanIds, EndedIdIsRefusedAlsoAfterTheSlotIsReused) {
  fake_conn f;
  ASSERT_EQ(f.open_subsys(0, "ext"), 0);
  quelmo_channel_id first = X.id;
  ASSERT_NE(first, 0u);
  EXPECT_EQ(quelmo_channel_id_of(X.handle), first);  // stable while it lives
  EXPECT_EQ(quelmo_channel_send(0, (const uint8_t *)"x", 1), QUELMO_ERR_ARG);
  EXPECT_EQ(quelmo_channel_send(first, nullptr, 1), QUELMO_ERR_ARG);
  EXPECT_EQ(quelmo_channel_send(first, (const uint8_t *)"x", -1), QUELMO_ERR_ARG);
  EXPECT_EQ(quelmo_channel_send(first, nullptr, 0), 0);
  EXPECT_EQ(quelmo_channel_end(0, 0), QUELMO_ERR_ARG);
  EXPECT_EQ(quelmo_channel_pause(0, 1), QUELMO_ERR_ARG);
  EXPECT_EQ(quelmo_channel_send(first ^ (1ull << 20), (const uint8_t *)"x", 1), QUELMO_ERR_NOENT);

  f.send(SSH_MSG_CHANNEL_CLOSE, msg().u32(0));
  EXPECT_EQ(X.closes, 1);
  EXPECT_EQ(send_str(first, "late"), QUELMO_ERR_NOENT);
  EXPECT_EQ(quelmo_channel_end(first, 1), QUELMO_ERR_NOENT);
  EXPECT_EQ(quelmo_channel_pause(first, 1), QUELMO_ERR_NOENT);

  f.replies();
  ASSERT_EQ(f.open_subsys(1, "ext"), 0);  // the same slot, a new channel
  ASSERT_NE(X.id, 0u);
  EXPECT_NE(X.id, first);
  EXPECT_EQ(send_str(first, "misdirected?"), QUELMO_ERR_NOENT);
  EXPECT_EQ(send_str(X.id, "right"), 5);
  conn_tick(f.c);
  EXPECT_EQ(collect(f.replies()).data, "right");

  // Without a subsystem (or a handle) there is no id.
  EXPECT_EQ(quelmo_channel_id_of(nullptr), 0u);
}

TEST_F(ChanIds, EndingChannelRefusesSendsAndEndKeepsQueuedOutputFirst) {
  fake_conn f;
  ASSERT_EQ(f.open_subsys(0, "ext"), 0);
  EXPECT_EQ(send_str(X.id, "one "), 4);
  EXPECT_EQ(quelmo_channel_write(X.handle, (const uint8_t *)"two ", 4), 4);
  EXPECT_EQ(send_str(X.id, "three"), 5);
  EXPECT_EQ(quelmo_channel_end(X.id, 7), 0);
  EXPECT_EQ(send_str(X.id, "after end"), QUELMO_ERR_NOENT);
  EXPECT_EQ(quelmo_channel_end(X.id, 8), QUELMO_ERR_NOENT);
  conn_tick(f.c);
  seen s = collect(f.replies());
  EXPECT_EQ(s.data, "one two three");
  EXPECT_EQ(s.ends, (std::vector<std::string>{"exit-status 7", "eof", "close"}));

  // Ending from a callback refuses host threads as well.
  f.send(SSH_MSG_CHANNEL_CLOSE, msg().u32(0));
  ASSERT_EQ(f.open_subsys(1, "ext"), 0);
  ASSERT_EQ(quelmo_channel_close(X.handle, 0), 0);
  EXPECT_EQ(send_str(X.id, "x"), QUELMO_ERR_NOENT);
}

TEST_F(ChanIds, SendLimitIsTheChannelLimitAndRefusalArmsTheNotice) {
  fake_conn f;
  // A client window of 0: nothing leaves the channel's buffer.
  ASSERT_EQ(f.open_subsys(0, "ext", 0), 0);
  f.replies();
  std::vector<uint8_t> big(8 << 20, 'q');
  ASSERT_EQ(quelmo_channel_write(X.handle, big.data(), (int32_t)big.size()), (int32_t)big.size());
  conn_tick(f.c);  // published: the host thread's limit counts it
  ASSERT_EQ(quelmo_channel_send(X.id, big.data(), (int32_t)big.size() - 1), (int32_t)big.size() - 1);
  EXPECT_EQ(quelmo_channel_send(X.id, big.data(), 2), QUELMO_ERR_ROOM);  // one past 16 MiB
  EXPECT_EQ(quelmo_channel_send(X.id, big.data(), 1), 1);                // exactly 16 MiB
  EXPECT_EQ(quelmo_channel_write(X.handle, big.data(), 1), QUELMO_ERR_ROOM);
  X.drains.clear();
  conn_tick(f.c);
  EXPECT_TRUE(X.drains.empty());  // all still pending
  f.send(SSH_MSG_CHANNEL_WINDOW_ADJUST, msg().u32(0).u32(0xFFFFFFFFu));
  for (int i = 0; i < 64 && f.c->chans[0].out_buf.len > 0; i++) {
    conn_tick(f.c);
    f.replies();
    f.c->out.len = 0;  // as if the socket took it
    f.seen = 0;
  }
  EXPECT_EQ(f.c->chans[0].out_buf.len, 0u);
  ASSERT_EQ(X.drains.size(), 1u);  // one notice when it fell to the level
  EXPECT_LE(X.drains[0], 1000u);
}

// ---- pause ----

TEST_F(ChanIds, PausedInputIsHeldWithTheWindowAndDeliveredInOrder) {
  fake_conn f;
  X.pause_on_open = true;
  ASSERT_EQ(f.open_subsys(0, "ext"), 0);
  f.replies();
  // 1.5 MiB in pieces: the window would be refilled after 1 MiB unpaused.
  std::string sent;
  for (int i = 0; i < 48; i++) {
    std::string piece(32768, (char)('a' + i % 26));
    sent += piece;
    f.data(0, piece);
  }
  f.send(SSH_MSG_CHANNEL_EOF, msg().u32(0));
  conn_tick(f.c);
  EXPECT_EQ(X.input, "");
  EXPECT_EQ(X.eofs, 0);
  EXPECT_EQ(collect(f.replies()).adjusted, 0u);  // the client is held back
  EXPECT_EQ(f.c->chans[0].local_window, (uint32_t)CHAN_WINDOW - sent.size());

  // Drain notice: pausing armed it, and nothing is pending.
  ASSERT_EQ(X.drains.size(), 1u);
  EXPECT_EQ(X.drains[0], 0u);

  // Resumed from the host: the held input, then the EOF, then the window.
  X.pause_in_data = true;  // ...but the first piece pauses again
  ASSERT_EQ(quelmo_channel_pause(X.id, 0), 0);
  conn_tick(f.c);
  EXPECT_EQ(X.input, sent.substr(0, 32768));
  EXPECT_EQ(X.eofs, 0);
  EXPECT_EQ(collect(f.replies()).adjusted, 0u);
  ASSERT_EQ(quelmo_channel_pause(X.id, 0), 0);
  conn_tick(f.c);
  EXPECT_EQ(X.input, sent);
  EXPECT_EQ(X.eofs, 1);
  EXPECT_EQ(collect(f.replies()).adjusted, sent.size());
  EXPECT_EQ(f.c->chans[0].held.cap, 0u);  // the held memory is given back
}

TEST_F(ChanIds, PauseFromTheDataCallbackHoldsTheRestOfTheBatch) {
  fake_conn f;
  ASSERT_EQ(f.open_subsys(0, "ext"), 0);
  X.pause_in_data = true;
  f.data(0, "first ");
  f.data(0, "second ");
  f.data(0, "third");
  EXPECT_EQ(X.input, "first ");
  // Data arriving after the resume waits behind what was held.
  ASSERT_EQ(quelmo_channel_pause(X.id, 0), 0);
  f.data(0, " fourth");
  EXPECT_EQ(X.input, "first ");
  conn_tick(f.c);
  EXPECT_EQ(X.input, "first second third fourth");
}

TEST_F(ChanIds, DrainNoticeAfterOutputFellBelowTheLevel) {
  fake_conn f;
  ASSERT_EQ(f.open_subsys(0, "ext", 0), 0);  // window 0: output stays pending
  std::string out(3000, 'o');
  ASSERT_EQ(quelmo_channel_write(X.handle, (const uint8_t *)out.data(), 3000), 3000);
  conn_tick(f.c);
  EXPECT_TRUE(X.drains.empty());  // above the level of 1000
  f.send(SSH_MSG_CHANNEL_WINDOW_ADJUST, msg().u32(0).u32(2500));
  X.on_drain_write = "more";
  conn_tick(f.c);
  ASSERT_EQ(X.drains, (std::vector<uint64_t>{500}));
  conn_tick(f.c);
  EXPECT_EQ(X.drains.size(), 1u);  // once per event, the write in it stayed below
  f.send(SSH_MSG_CHANNEL_WINDOW_ADJUST, msg().u32(0).u32(10000));
  conn_tick(f.c);
  EXPECT_EQ(collect(f.replies()).data, out + "more");
}

// ---- host threads ----

// A producer thread streams numbered records by id while the connection
// thread runs passes and a callback writes too; the client reads slowly
// (small window adjusts). Every record arrives once, in each writer's order.
TEST(ChanIdsThreads, ProducerThreadStreamsInOrderWithinTheLimit) {
  X = ext_host();
  quelmo_subsys_ops o = ext_ops(65536);
  ASSERT_EQ(quelmo_register_subsystem_ops("ext", &o, nullptr), 0);
  fake_conn f;
  ASSERT_EQ(f.open_subsys(0, "ext", 65536), 0);
  f.replies();
  quelmo_channel_id id = X.id;
  ASSERT_NE(id, 0u);
  const int records = 4000;
  std::atomic<int> refused{0};
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < records; i++) {
      char rec[600];
      int n = snprintf(rec, sizeof rec, "P%06d:", i);
      memset(rec + n, 'p', sizeof rec - n - 1);
      rec[sizeof rec - 1] = '\n';
      for (int tries = 0;; tries++) {
        int32_t rc = quelmo_channel_send(id, (const uint8_t *)rec, (int32_t)sizeof rec);
        if (rc == (int32_t)sizeof rec)
          break;
        ASSERT_EQ(rc, QUELMO_ERR_ROOM);
        ASSERT_LT(tries, 1000000);
        refused++;
        std::this_thread::yield();
      }
    }
    done = true;
  });
  std::string got;
  int wake_fd = cid_wake_fd(f.c);
  ASSERT_GE(wake_fd, 0);
  for (int round = 0; round < 200000 && (!done || f.c->chans[0].out_buf.len > 0 ||
                                         got.size() < (size_t)records * 600);
       round++) {
    cid_wake_clear(f.c);
    f.send(SSH_MSG_CHANNEL_WINDOW_ADJUST, msg().u32(0).u32(8192));
    conn_tick(f.c);
    got += collect(f.replies()).data;
    f.c->out.len = 0;
    f.seen = 0;
    ASSERT_LE(f.c->chans[0].out_buf.len, (uint64_t)CHAN_OUT_LIMIT);
  }
  producer.join();
  conn_tick(f.c);
  got += collect(f.replies()).data;
  ASSERT_EQ(got.size(), (size_t)records * 600);
  for (int i = 0; i < records; i++) {
    char want[16];
    snprintf(want, sizeof want, "P%06d:", i);
    ASSERT_EQ(got.compare((size_t)i * 600, 8, want), 0) << "record " << i;
  }
  quelmo_unregister_subsystem("ext");
}

// Host threads hammer ids of channels that open and close meanwhile: every
// call gets len, NOENT or ROOM, none reaches a channel it was not meant for.
TEST(ChanIdsThreads, CallsRacingChannelEndsNeverMisdirect) {
  X = ext_host();
  quelmo_subsys_ops o = ext_ops(0);
  ASSERT_EQ(quelmo_register_subsystem_ops("ext", &o, nullptr), 0);
  fake_conn f;
  std::atomic<quelmo_channel_id> current{0};
  std::atomic<bool> stop{false};
  std::atomic<long> accepted{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 3; t++)
    hosts.emplace_back([&] {
      for (long i = 0; i < 20000000 && !stop; i++) {
        quelmo_channel_id id = current.load();
        if (!id) {
          std::this_thread::yield();
          continue;
        }
        char tag[32];
        int n = snprintf(tag, sizeof tag, "<%llu>", (unsigned long long)id);
        int32_t rc = quelmo_channel_send(id, (const uint8_t *)tag, n);
        if (rc == n)
          accepted++;
        else
          EXPECT_TRUE(rc == QUELMO_ERR_NOENT || rc == QUELMO_ERR_ROOM) << rc;
        if (i % 7 == 0)
          quelmo_channel_pause(id, i % 2);
      }
    });
  for (int round = 0; round < 300; round++) {
    ASSERT_EQ(f.open_subsys((uint32_t)round, "ext"), 0);
    quelmo_channel_id id = X.id;
    current = id;
    // The first round waits (bounded) until a host thread got a send in, so
    // the rounds below are known to race real calls, however loaded the
    // machine is.
    for (long w = 0; round == 0 && w < 5000000 && accepted.load() == 0; w++)
      std::this_thread::yield();
    for (int k = 0; k < 5; k++)
      conn_tick(f.c);
    current = 0;
    f.send(SSH_MSG_CHANNEL_CLOSE, msg().u32(0));
    conn_tick(f.c);
    // Everything this channel carried names this channel's id only.
    std::string data = collect(f.replies()).data;
    std::string mine = "<" + std::to_string(id) + ">";
    for (size_t p = 0; (p = data.find('<', p)) != std::string::npos; p++)
      ASSERT_EQ(data.compare(p, mine.size(), mine), 0) << "round " << round;
    f.c->out.len = 0;
    f.seen = 0;
  }
  stop = true;
  for (auto &h : hosts)
    h.join();
  EXPECT_GT(accepted.load(), 0);
  quelmo_unregister_subsystem("ext");
}

}  // namespace
