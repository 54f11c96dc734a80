// Session channels driven on an authenticated connection record without a
// socket: messages go in through handle_channel_msg, replies are read back
// from the plain (pre-key) output buffer, and conn_tick flushes output.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "buf/wbuf.h"
#include "conn/channel.h"
#include "conn/conn.h"
#include "conn/ssh_proto.h"
#include "conn/timers.h"
#include "crypto/adapter.h"
#include "keys/base64.h"
#include "plat/plat.h"
#include "quelmo.h"
#include "exec/proc.h"
#include "testutil.h"

namespace {

using tu::bytes;
using tu::msg;

// One reply, split into its number and a reader over the rest.
struct reply {
  // Holds the whole payload, with the message number in byte 0.
  bytes p;
  // An empty payload reads as type 0, so a comparison with an expected type fails instead of
  // reading past the end.
  uint8_t type() const { return p.empty() ? 0 : p[0]; }
  // Needs a non-empty payload, because size() - 1 would wrap on an empty one. The reader gets a
  // pointer into p, so keep the reply alive while reading from it.
  rbuf body() const {
    rbuf r;
    rb_init(&r, p.data() + 1, p.size() - 1);
    return r;
  }
  // Offsets count from the byte after the message number, so u32_at(4) reads bytes 5 to 8 of p.
  // Nothing checks the length here; tests assert the number of replies and usually the type first.
  uint32_t u32_at(size_t off) const { return get_u32be(p.data() + 1 + off); }
};

// A connection authenticated as "tester".
struct fake_conn : tu::fake_conn {
  fake_conn() : tu::fake_conn("tester") {}

  // The message number goes to the handler as an argument, so body holds just the fields that
  // follow it.
  void send(uint8_t m, const msg &body = msg()) {
    rbuf r;
    rb_init(&r, body.b.data(), body.b.size());
    handle_channel_msg(c, m, &r);
  }
  // Each call returns what was queued since the previous call, so tests also call it just to
  // discard replies they do not care about.
  std::vector<reply> replies() {
    std::vector<reply> out;
    // The qualified name is required: this method hides the base one, and a plain replies() would
    // call itself without end.
    for (bytes &p : tu::fake_conn::replies())
      out.push_back(reply{p});
    return out;
  }
  // Opens a session; returns our channel number, or -1.
  int open(uint32_t peer_id, uint32_t window = 1 << 20, uint32_t max_packet = 32768) {
    // Any reply still waiting is consumed here and makes the count differ from 1, so drain earlier
    // output before calling this.
    send(SSH_MSG_CHANNEL_OPEN, msg().str("session").u32(peer_id).u32(window).u32(max_packet));
    auto r = replies();
    if (r.size() != 1 || r[0].type() != SSH_MSG_CHANNEL_OPEN_CONFIRMATION)
      return -1;
    // Offset 0 echoes the peer's number; offset 4 carries ours, which is the slot index in chans.
    return (int)r[0].u32_at(4);
  }
  // The fields go out in wire order: channel, type, want-reply, then whatever the type adds.
  // Leaving out extra gives a request that lacks its argument, which some tests rely on.
  void request(uint32_t ch, const std::string &type, bool want, const msg &extra = msg()) {
    msg m;
    m.u32(ch).str(type).u8(want ? 1 : 0);
    m.b.insert(m.b.end(), extra.b.begin(), extra.b.end());
    send(SSH_MSG_CHANNEL_REQUEST, m);
  }
  void data(uint32_t ch, const std::string &d) { send(SSH_MSG_CHANNEL_DATA, msg().u32(ch).str(d)); }
};

// ---- a recording host subsystem ----

struct host_events {
  std::vector<std::string> ev;
  std::string input;
  std::string open_write;  // written from inside the open callback
  bool refuse = false;     // open returns null
  int data_result = 0;
  int closes = 0;
  quelmo_channel *handle = nullptr;
};
// One global record, since the callbacks are plain functions. Its address is also registered as
// the user pointer, so each callback can check that it gets that pointer back.
host_events H;
// Only the address matters: rec_open returns it as the session context and the other two callbacks
// compare against it.
int s_ctx_token;

// The event and the handle are recorded before the refusal check, so a refused open still shows up
// in ev, although no close will follow it.
void *rec_open(const char *user, quelmo_channel *ch, void *up) {
  H.ev.push_back(std::string("open ") + user);
  H.handle = ch;
  EXPECT_EQ(up, &H);
  if (H.refuse)
    return nullptr;
  if (!H.open_write.empty())
    quelmo_channel_write(ch, (const uint8_t *)H.open_write.data(), (int32_t)H.open_write.size());
  return &s_ctx_token;
}
// A null d signals the end of the client's input. Writing "bye" at that moment checks that output
// produced by this last call still reaches the client before the channel ends.
int32_t rec_data(void *ctx, const uint8_t *d, uint32_t n, void *up) {
  EXPECT_EQ(ctx, &s_ctx_token);
  EXPECT_EQ(up, &H);
  if (!d) {
    H.ev.push_back("eof");
    quelmo_channel_write(H.handle, (const uint8_t *)"bye", 3);
    return 0;
  }
  H.ev.push_back("data");
  // The input is stored before data_result is returned, so the piece that provokes a negative
  // result is itself still recorded.
  H.input.append((const char *)d, n);
  return H.data_result;
}
void rec_close(void *ctx, void *up) {
  EXPECT_EQ(ctx, &s_ctx_token);
  EXPECT_EQ(up, &H);
  H.ev.push_back("close");
  H.closes++;
}

class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record is reset before registering, so no events, handle or flags carry over from the
    // previous test.
    H = host_events();
    ASSERT_EQ(quelmo_register_subsystem("rec", rec_open, rec_data, rec_close, &H), 0);
  }
  // The result is ignored because a test may already have removed the registration itself.
  void TearDown() override { quelmo_unregister_subsystem("rec"); }
};

// Reads the string field at the reader's position as text.
std::string rstr(rbuf *r) {
  uint64_t n = 0;
  const uint8_t *p = rb_str(r, &n);
  // The marker keeps a malformed field distinct from a valid empty string.
  return p ? std::string((const char *)p, n) : std::string("<bad>");
}

// Collects the data payloads and the end messages of channel `peer_id`.
struct channel_out {
  std::string data, err;
  std::vector<std::string> ends;  // "exit-status N", "eof", "close"
  // Largest single DATA payload, used to check splitting by the peer's maximum packet; extended
  // data is not counted.
  uint32_t max_piece = 0;
};
// Assumes that each message starts with a channel number and that all belong to one channel;
// neither is checked. Order is kept within data, err and ends, but not between them.
channel_out collect(const std::vector<reply> &rs) {
  channel_out o;
  for (auto &x : rs) {
    rbuf r = x.body();
    // Skips the recipient channel number.
    rb_u32(&r);
    if (x.type() == SSH_MSG_CHANNEL_DATA) {
      std::string s = rstr(&r);
      o.max_piece = std::max<uint32_t>(o.max_piece, (uint32_t)s.size());
      o.data += s;
    } else if (x.type() == SSH_MSG_CHANNEL_EXTENDED_DATA) {
      EXPECT_EQ(rb_u32(&r), SSH_EXTENDED_DATA_STDERR);
      o.err += rstr(&r);
    } else if (x.type() == SSH_MSG_CHANNEL_REQUEST) {
      std::string t = rstr(&r);
      // Skips the want-reply byte; the four bytes after it are read as a signed exit status,
      // giving for example "exit-status 3".
      rb_u8(&r);
      o.ends.push_back(t + " " + std::to_string((int32_t)rb_u32(&r)));
    } else if (x.type() == SSH_MSG_CHANNEL_EOF) {
      o.ends.push_back("eof");
    } else if (x.type() == SSH_MSG_CHANNEL_CLOSE) {
      o.ends.push_back("close");
    } else {
      // Unexpected messages land in ends as well, so a stray reply breaks an exact comparison of
      // that list.
      o.ends.push_back("msg " + std::to_string(x.type()));
    }
  }
  return o;
}

// ---- opening ----

TEST_F(Channel, OpenConfirmationAndTypes) {
  fake_conn f;
  f.send(SSH_MSG_CHANNEL_OPEN, msg().str("session").u32(77).u32(5000).u32(0));
  auto r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].type(), SSH_MSG_CHANNEL_OPEN_CONFIRMATION);
  EXPECT_EQ(r[0].u32_at(0), 77u);       // recipient: the client's number
  EXPECT_EQ(r[0].u32_at(4), 0u);        // sender: slot 0
  EXPECT_EQ(r[0].u32_at(8), 2097152u);  // our window
  EXPECT_EQ(r[0].u32_at(12), 32768u);   // our maximum packet
  EXPECT_EQ(f.c->chans[0].peer_window, 5000u);
  EXPECT_EQ(f.c->chans[0].peer_max_packet, 1u);  // 0 is stored as 1
  EXPECT_EQ(f.c->chans[0].subsys_index, -1);
  EXPECT_EQ(f.c->chans[0].conn, f.c);

  // The last type has the same length as "session" but ends in a control byte. It must be refused
  // as a different type, and the log must show that byte as "?".
  for (const char *type : {"direct-tcpip", "x11", "forwarded-tcpip", "sessio\x01"}) {
    SCOPED_TRACE(type);
    f.send(SSH_MSG_CHANNEL_OPEN, msg().str(type).u32(9).u32(5000).u32(100));
    r = f.replies();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].type(), SSH_MSG_CHANNEL_OPEN_FAILURE);
    rbuf b = r[0].body();
    EXPECT_EQ(rb_u32(&b), 9u);
    EXPECT_EQ(rb_u32(&b), SSH_OPEN_ADMINISTRATIVELY_PROHIBITED);
    EXPECT_EQ(rstr(&b), "only session channels are supported");
    EXPECT_EQ(rstr(&b), "");
  }
  auto lines = f.log();
  // Four lines for four refused types: the accepted open above logged nothing.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "channel open refused " + f.peer + " user=tester type=direct-tcpip");
  EXPECT_EQ(lines[3], "channel open refused " + f.peer + " user=tester type=sessio?");
  EXPECT_FALSE(f.c->closed);
}

// Slots 0 to 7 are filled first, with peer numbers 100 to 107, so our numbers and the client's
// cannot be confused in the checks.
TEST_F(Channel, NinthChannelRefusedThenSlotReused) {
  fake_conn f;
  for (uint32_t i = 0; i < 8; i++)
    ASSERT_EQ(f.open(100 + i), (int)i);
  f.send(SSH_MSG_CHANNEL_OPEN, msg().str("session").u32(200).u32(1000).u32(1000));
  auto r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].type(), SSH_MSG_CHANNEL_OPEN_FAILURE);
  rbuf b = r[0].body();
  EXPECT_EQ(rb_u32(&b), 200u);
  EXPECT_EQ(rb_u32(&b), SSH_OPEN_RESOURCE_SHORTAGE);
  EXPECT_EQ(rstr(&b), "too many channels");
  // Unlike a refused channel type, running out of slots is not logged.
  EXPECT_TRUE(f.log().empty());

  f.send(SSH_MSG_CHANNEL_CLOSE, msg().u32(5));  // client closes slot 5: we answer CLOSE and free it
  r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type(), SSH_MSG_CHANNEL_CLOSE);
  EXPECT_EQ(r[0].u32_at(0), 105u);
  EXPECT_FALSE(f.c->chans[5].in_use);
  // Releasing a slot must keep its back pointer to the connection.
  EXPECT_EQ(f.c->chans[5].conn, f.c);
  // Slot 5 is the only free one, so the new channel has to land there and take on the new peer
  // number.
  EXPECT_EQ(f.open(300), 5);
  EXPECT_EQ(f.c->chans[5].peer_id, 300u);
}

// Each case must close the connection with its own reason text and send a single DISCONNECT.
TEST_F(Channel, MalformedMessagesDisconnect) {
  // The bodies sit at the edges of what is accepted: a 64-character type is already too long,
  // channel 8 is one past the last slot, and "data truncated" announces a 5-byte string with no
  // bytes after it.
  struct {
    const char *what;
    uint8_t m;
    msg body;
    const char *text;
  } cases[] = {
      {"open truncated", SSH_MSG_CHANNEL_OPEN, msg().str("session").u32(1), "bad CHANNEL_OPEN"},
      {"open type too long", SSH_MSG_CHANNEL_OPEN,
       msg().str(std::string(64, 's')).u32(1).u32(1).u32(1), "bad CHANNEL_OPEN"},
      {"open reply", SSH_MSG_CHANNEL_OPEN_CONFIRMATION, msg().u32(0).u32(0).u32(0).u32(0),
       "unexpected channel open reply"},
      {"open failure", SSH_MSG_CHANNEL_OPEN_FAILURE, msg().u32(0), "unexpected channel open reply"},
      {"adjust free slot", SSH_MSG_CHANNEL_WINDOW_ADJUST, msg().u32(3).u32(10),
       "bad WINDOW_ADJUST"},
      {"adjust truncated", SSH_MSG_CHANNEL_WINDOW_ADJUST, msg().u32(0), "bad WINDOW_ADJUST"},
      {"data channel 8", SSH_MSG_CHANNEL_DATA, msg().u32(8).str("x"), "bad CHANNEL_DATA"},
      {"data free slot", SSH_MSG_CHANNEL_DATA, msg().u32(1).str("x"), "bad CHANNEL_DATA"},
      {"data truncated", SSH_MSG_CHANNEL_DATA, msg().u32(0).u32(5), "bad CHANNEL_DATA"},
      {"ext data truncated", SSH_MSG_CHANNEL_EXTENDED_DATA, msg().u32(0), "bad CHANNEL_DATA"},
      {"eof free slot", SSH_MSG_CHANNEL_EOF, msg().u32(2), "bad CHANNEL_EOF"},
      {"close free slot", SSH_MSG_CHANNEL_CLOSE, msg().u32(2), "bad CHANNEL_CLOSE"},
      {"request truncated", SSH_MSG_CHANNEL_REQUEST, msg().u32(0).str("exec"),
       "bad CHANNEL_REQUEST"},
      {"request unknown channel", SSH_MSG_CHANNEL_REQUEST, msg().u32(4).str("exec").u8(0),
       "CHANNEL_REQUEST for unknown channel"},
      {"global truncated", SSH_MSG_GLOBAL_REQUEST, msg().u32(10), "bad GLOBAL_REQUEST"},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    // A new connection for each case, since the previous one is closed by now. Opening slot 0
    // makes the cases that name channel 0 fail on the malformed field and not on a missing
    // channel.
    fake_conn f;
    ASSERT_EQ(f.open(1), 0);
    f.send(k.m, k.body);
    EXPECT_TRUE(f.c->closed);
    EXPECT_STREQ(f.c->close_reason, k.text);
    auto r = f.replies();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].type(), SSH_MSG_DISCONNECT);
    EXPECT_EQ(r[0].u32_at(0), SSH_DISCONNECT_PROTOCOL_ERROR);
  }
}

// ---- window accounting ----

TEST_F(Channel, InboundWindowAndAdjust) {
  fake_conn f;
  ASSERT_EQ(f.open(1), 0);
  // Exactly half of the 2,097,152-byte window. An adjust goes out only once less than half is
  // left. The channel carries no subsystem or program yet, but its input is counted all the same.
  std::string mb(1048576, 'a');
  f.data(0, mb);  // leaves exactly 1,048,576: no adjust yet
  EXPECT_TRUE(f.replies().empty());
  EXPECT_EQ(f.c->chans[0].local_window, 1048576u);
  f.data(0, "b");  // now 1,048,575: adjust by what was used
  auto r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].type(), SSH_MSG_CHANNEL_WINDOW_ADJUST);
  EXPECT_EQ(r[0].u32_at(0), 1u);
  EXPECT_EQ(r[0].u32_at(4), 1048577u);
  EXPECT_EQ(f.c->chans[0].local_window, 2097152u);

  // Exactly the remaining window is accepted; extended data moves it too.
  f.send(SSH_MSG_CHANNEL_EXTENDED_DATA, msg().u32(0).u32(1).str(std::string(2097152, 'e')));
  r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].u32_at(4), 2097152u);
  EXPECT_FALSE(f.c->closed);

  // Leaves 10 bytes, which is below half, so an adjust restores the full window; the next line
  // discards that message. The following send is then one byte larger than the full window and
  // must close the connection.
  f.data(0, std::string(2097152 - 10, 'c'));
  f.replies();
  f.data(0, std::string(2097153, 'd'));
  EXPECT_TRUE(f.c->closed);
  EXPECT_STREQ(f.c->close_reason, "channel window exceeded");
}

// 0xFFFFFF00 + 0x1000 is 0x100000F00, which would wrap to 0xF00 in 32 bits and shrink the window.
// The sum has to stop at 0xFFFFFFFF instead.
TEST_F(Channel, OutboundWindowSaturates) {
  fake_conn f;
  ASSERT_EQ(f.open(1, 0xFFFFFF00u), 0);
  f.send(SSH_MSG_CHANNEL_WINDOW_ADJUST, msg().u32(0).u32(0x1000));
  EXPECT_EQ(f.c->chans[0].peer_window, 0xFFFFFFFFu);
  EXPECT_TRUE(f.replies().empty());
}

TEST_F(Channel, ZeroWindowHoldsOutputUntilAdjust) {
  fake_conn f;
  ASSERT_EQ(f.open(1, 0, 0), 0);  // window 0, maximum packet 0 (taken as 1)
  f.request(0, "subsystem", true, msg().str("rec"));
  f.replies();
  // The write is accepted in full despite the zero window: it goes into the channel's buffer, and
  // the window is applied when conn_tick sends.
  ASSERT_EQ(quelmo_channel_write(H.handle, (const uint8_t *)"xyz", 3), 3);
  conn_tick(f.c);
  EXPECT_TRUE(f.replies().empty());
  // Two bytes of credit with a maximum packet of 1 give two messages, "x" and "y"; "z" stays
  // queued and the window is back at 0.
  f.send(SSH_MSG_CHANNEL_WINDOW_ADJUST, msg().u32(0).u32(2));
  conn_tick(f.c);
  auto o = collect(f.replies());
  EXPECT_EQ(o.data, "xy");
  EXPECT_EQ(o.max_piece, 1u);  // one byte per message
  EXPECT_EQ(f.c->chans[0].peer_window, 0u);
}

// ---- global requests and unassigned numbers ----

TEST_F(Channel, GlobalRequests) {
  fake_conn f;
  f.send(SSH_MSG_GLOBAL_REQUEST, msg().str("keepalive@openssh.com").u8(1));
  auto r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].p, bytes{SSH_MSG_REQUEST_FAILURE});
  f.send(SSH_MSG_GLOBAL_REQUEST, msg().str("no-more-sessions@openssh.com").u8(0));
  f.send(SSH_MSG_GLOBAL_REQUEST, msg().str("tcpip-forward").u8(0).str("0.0.0.0").u32(22));
  f.send(SSH_MSG_GLOBAL_REQUEST, msg().str("x-custom\x1f"));  // want-reply byte missing: FALSE
  EXPECT_TRUE(f.replies().empty());
  auto lines = f.log();
  // Only tcpip-forward and the custom name are logged; the keepalive and no-more-sessions requests
  // are handled without a log line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "global request refused " + f.peer + " user=tester name=tcpip-forward");
  EXPECT_EQ(lines[1], "global request refused " + f.peer + " user=tester name=x-custom?");
  // "no-more-sessions" does not stop later opens.
  EXPECT_EQ(f.open(1), 0);
}

TEST_F(Channel, UnassignedNumbersGetUnimplemented) {
  fake_conn f;
  for (uint8_t m : {83, 85, 89, 101, 127}) {
    SCOPED_TRACE((int)m);
    // UNIMPLEMENTED must name the rejected packet, which is in_seq - 1. For m = 83, in_seq is 1083
    // and the reply carries 1082, that is 999 + 83.
    f.c->in_seq = 1000 + m;  // the packet layer has already counted this packet
    f.send(m, msg().u32(0));
    auto r = f.replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type(), SSH_MSG_UNIMPLEMENTED);
    EXPECT_EQ(r[0].u32_at(0), 999u + m);
  }
  // Replies to requests we never sent are ignored: no UNIMPLEMENTED and no disconnect.
  f.send(SSH_MSG_REQUEST_SUCCESS);
  f.send(SSH_MSG_CHANNEL_SUCCESS, msg().u32(0));
  EXPECT_TRUE(f.replies().empty());
  EXPECT_FALSE(f.c->closed);
}

// ---- channel requests ----

TEST_F(Channel, UnsupportedRequestsRefusedThenSubsystemWorks) {
  fake_conn f;
  ASSERT_EQ(f.open(4), 0);
  const char *types[] = {"pty-req", "shell",  "env",
                         "x11-req", "signal", "auth-agent-req@openssh.com"};
  for (const char *t : types) {
    f.request(0, t, true, msg().str("ignored"));
    auto r = f.replies();
    ASSERT_EQ(r.size(), 1u) << t;
    EXPECT_EQ(r[0].type(), SSH_MSG_CHANNEL_FAILURE);
    EXPECT_EQ(r[0].u32_at(0), 4u);
  }
  // Without want-reply nothing is sent back, but the refusal is still logged, which makes 7 lines
  // after the 6 types above.
  f.request(0, "window-change", false, msg().u32(80));
  EXPECT_TRUE(f.replies().empty());
  auto lines = f.log();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "channel request refused " + f.peer + " user=tester type=pty-req");

  f.request(0, "subsystem", true, msg().str("rec"));
  auto r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type(), SSH_MSG_CHANNEL_SUCCESS);
  // Kind 1 marks a channel bound to a subsystem; 0 is a channel with nothing on it and 2 one that
  // runs a program.
  EXPECT_EQ(f.c->chans[0].kind, 1);
}

// An empty user name must still fill its place in the log line, so the number of fields stays the
// same.
TEST_F(Channel, UserShownAsDashWhenEmpty) {
  fake_conn f;
  f.c->user[0] = 0;
  ASSERT_EQ(f.open(4), 0);
  f.request(0, "shell", false);
  auto lines = f.log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "channel request refused " + f.peer + " user=- type=shell");
}

TEST_F(Channel, SubsystemRefusals) {
  fake_conn f;
  ASSERT_EQ(f.open(4), 0);
  f.request(0, "subsystem", true, msg().str("nope"));
  H.refuse = true;
  f.request(0, "subsystem", true, msg().str("rec"));
  // This request and the next are answered with a failure but add no log line, hence four replies
  // and just two lines below.
  f.request(0, "subsystem", true, msg().str(std::string(64, 'n')));  // name too long
  f.request(0, "subsystem", true);                                   // name missing
  auto r = f.replies();
  ASSERT_EQ(r.size(), 4u);
  for (auto &x : r)
    EXPECT_EQ(x.type(), SSH_MSG_CHANNEL_FAILURE);
  auto lines = f.log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "subsystem refused " + f.peer + " user=tester name=nope (not registered)");
  EXPECT_EQ(lines[1], "subsystem refused " + f.peer + " user=tester name=rec (open returned NULL)");
  // A failed request must leave the kind at 0, otherwise the retry below would be refused as a
  // second request.
  EXPECT_EQ(f.c->chans[0].kind, 0);
  EXPECT_FALSE(f.c->closed);

  // The channel is still usable for another request.
  H.refuse = false;
  f.request(0, "subsystem", true, msg().str("rec"));
  r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type(), SSH_MSG_CHANNEL_SUCCESS);
  // A second request on a channel that carries something: failure, no log.
  f.request(0, "subsystem", true, msg().str("rec"));
  f.request(0, "exec", true, msg().str("/bin/true"));
  r = f.replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].type(), SSH_MSG_CHANNEL_FAILURE);
  EXPECT_EQ(r[1].type(), SSH_MSG_CHANNEL_FAILURE);
  EXPECT_EQ(f.log().size(), 3u);  // only the "subsystem ..." line was added
  f.send(SSH_MSG_CHANNEL_CLOSE, msg().u32(0));
  EXPECT_EQ(H.closes, 1);  // the refused open got no close
}

// Follows one subsystem channel from open to release: output from the open callback, input, end of
// input, our CLOSE, and finally the client's CLOSE.
TEST_F(Channel, SubsystemSessionLifecycle) {
  fake_conn f;
  H.open_write = "hello";
  ASSERT_EQ(f.open(6), 0);
  f.request(0, "subsystem", true, msg().str("rec"));
  auto r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type(),
            SSH_MSG_CHANNEL_SUCCESS);  // the answer comes before output of the open callback
  EXPECT_EQ(f.log().back(), "subsystem " + f.peer + " user=tester name=rec");
  conn_tick(f.c);
  auto o = collect(f.replies());
  EXPECT_EQ(o.data, "hello");
  EXPECT_TRUE(o.ends.empty());

  f.data(0, "abc");
  f.send(SSH_MSG_CHANNEL_EXTENDED_DATA, msg().u32(0).u32(1).str("not delivered"));
  f.data(0, "def");
  // The extended data between the two pieces did not reach the callback, so they join up directly.
  EXPECT_EQ(H.input, "abcdef");
  f.send(SSH_MSG_CHANNEL_EOF, msg().u32(0));
  conn_tick(f.c);
  o = collect(f.replies());
  EXPECT_EQ(o.data, "bye");  // written during the end-of-input call
  EXPECT_EQ(o.ends, (std::vector<std::string>{"exit-status 0", "eof", "close"}));
  // -2 means the channel is ending but its slot is still held; once the slot is free the result is
  // -1 instead.
  EXPECT_EQ(quelmo_channel_write(H.handle, (const uint8_t *)"late", 4), -2);
  // No "close" event yet, although our CLOSE has been sent: the context stays alive until the slot
  // is released.
  EXPECT_EQ(H.ev, (std::vector<std::string>{"open tester", "data", "data", "eof"}));

  // A request after our CLOSE gets no answer at all, nor does data that
  // was already on its way, however much of the window it uses.
  f.request(0, "shell", true);
  // On an open channel this would leave less than half of the window and trigger an adjust; after
  // our CLOSE it must not.
  f.data(0, std::string(1500000, 'l'));
  EXPECT_TRUE(f.replies().empty());
  EXPECT_FALSE(f.c->closed);
  // The client's CLOSE then frees the slot without a second CLOSE.
  f.send(SSH_MSG_CHANNEL_CLOSE, msg().u32(0));
  EXPECT_TRUE(f.replies().empty());
  EXPECT_EQ(H.ev.back(), "close");
  EXPECT_EQ(H.closes, 1);
  EXPECT_FALSE(f.c->chans[0].in_use);
}

// A negative result from the data callback ends the channel, but the client still sees exit status
// 0. Later input, and the end of input, must not reach the callback.
TEST_F(Channel, NegativeDataResultEndsChannelWithStatusZero) {
  fake_conn f;
  ASSERT_EQ(f.open(6), 0);
  f.request(0, "subsystem", false, msg().str("rec"));
  H.data_result = -1;
  f.data(0, "first");
  f.data(0, "second");
  f.send(SSH_MSG_CHANNEL_EOF, msg().u32(0));  // no end-of-input call once finishing
  EXPECT_EQ(H.input, "first");
  conn_tick(f.c);
  auto o = collect(f.replies());
  EXPECT_EQ(o.ends, (std::vector<std::string>{"exit-status 0", "eof", "close"}));
  EXPECT_EQ(H.ev, (std::vector<std::string>{"open tester", "data"}));
}

TEST_F(Channel, HostCloseSendsPendingOutputThenStatus) {
  fake_conn f;
  ASSERT_EQ(f.open(6, 1 << 20, 32768), 0);
  f.request(0, "subsystem", false, msg().str("rec"));
  // At 32,768 bytes per message this needs at least four: three full ones cover 98,304 bytes and
  // 1,696 remain. A single conn_tick has to send them all before the end messages.
  std::string big(100000, 'z');
  ASSERT_EQ(quelmo_channel_write(H.handle, (const uint8_t *)big.data(), (int32_t)big.size()),
            100000);
  ASSERT_EQ(quelmo_channel_close(H.handle, 3), 0);
  conn_tick(f.c);
  auto o = collect(f.replies());
  EXPECT_EQ(o.data, big);
  EXPECT_EQ(o.max_piece, 32768u);
  EXPECT_EQ(o.ends, (std::vector<std::string>{"exit-status 3", "eof", "close"}));
}

// Nothing was ever started on this channel, so there is no status to report and only EOF and CLOSE
// are sent.
TEST_F(Channel, EofOnFreshChannelEndsWithoutExitStatus) {
  fake_conn f;
  ASSERT_EQ(f.open(6), 0);
  f.send(SSH_MSG_CHANNEL_EOF, msg().u32(0));
  conn_tick(f.c);
  auto o = collect(f.replies());
  EXPECT_EQ(o.ends, (std::vector<std::string>{"eof", "close"}));
}

// The inner scope ends the connection while three subsystem channels are still open; the count is
// read afterwards, when each must have had exactly one close callback.
TEST_F(Channel, ConnectionEndReleasesEverySubsystemOnce) {
  {
    fake_conn f;
    for (uint32_t i = 0; i < 3; i++) {
      ASSERT_EQ(f.open(i), (int)i);
      f.request(i, "subsystem", false, msg().str("rec"));
    }
    f.data(1, "x");
  }  // conn_free
  EXPECT_EQ(H.closes, 3);
}

// An open channel must cope with its subsystem being unregistered: input is dropped and the
// release calls no close callback.
TEST_F(Channel, ReleaseOfVanishedRegistrationCallsNothing) {
  fake_conn f;
  ASSERT_EQ(f.open(0), 0);
  f.request(0, "subsystem", false, msg().str("rec"));
  ASSERT_EQ(quelmo_unregister_subsystem("rec"), 0);  // the server is not running here
  f.data(0, "dropped");
  EXPECT_EQ(H.input, "");
  f.send(SSH_MSG_CHANNEL_CLOSE, msg().u32(0));
  EXPECT_EQ(H.closes, 0);
}

// ---- the host's write and close ----

TEST_F(Channel, WriteAndCloseArguments) {
  fake_conn f;
  ASSERT_EQ(f.open(0), 0);
  f.request(0, "subsystem", false, msg().str("rec"));
  quelmo_channel *h = H.handle;
  const uint8_t b[1] = {'q'};
  EXPECT_EQ(quelmo_channel_write(nullptr, b, 1), -1);
  EXPECT_EQ(quelmo_channel_write(h, b, -1), -1);
  // A null buffer is an error only together with a non-zero length; with length 0 it is an empty
  // write and returns 0.
  EXPECT_EQ(quelmo_channel_write(h, nullptr, 1), -1);
  EXPECT_EQ(quelmo_channel_write(h, nullptr, 0), 0);
  EXPECT_EQ(quelmo_channel_write(h, b, 0), 0);
  EXPECT_EQ(quelmo_channel_close(nullptr, 0), -1);

  // One byte short of the 16,777,216-byte limit on buffered output. No conn_tick runs in this
  // test, so nothing drains in between.
  std::vector<uint8_t> big(16777216 - 1, 'w');
  EXPECT_EQ(quelmo_channel_write(h, big.data(), (int32_t)big.size()), (int32_t)big.size());
  uint8_t two[2] = {1, 2};
  // A write that does not fit is refused whole and not cut short, so the buffered length checked
  // next is unchanged.
  EXPECT_EQ(quelmo_channel_write(h, two, 2), -5);  // one byte past the limit
  EXPECT_EQ(f.c->chans[0].out_buf.len, big.size());
  EXPECT_EQ(quelmo_channel_write(h, b, 1), 1);  // exactly up to the limit
  EXPECT_EQ(quelmo_channel_write(h, b, 1), -5);

  EXPECT_EQ(quelmo_channel_close(h, 9), 0);
  // The buffer is still full, so getting -2 and not -5 shows that the ending state is checked
  // before the limit.
  EXPECT_EQ(quelmo_channel_write(h, b, 1), -2);
  EXPECT_EQ(f.c->chans[0].exit_status, 9);

  f.send(SSH_MSG_CHANNEL_CLOSE, msg().u32(0));
  EXPECT_EQ(quelmo_channel_write(h, b, 1), -1);  // the slot is free now
  EXPECT_EQ(quelmo_channel_close(h, 0), -1);
}

// ---- exec branch ----

TEST_F(Channel, ExecRefusedWhenDisabled) {
  // Set explicitly, as the switch is not tied to a connection and another test turns it on.
  quelmo_exec_enable(0);
  fake_conn f;
  ASSERT_EQ(f.open(2), 0);
  f.request(0, "exec", true, msg().str("ls"));
  auto r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type(), SSH_MSG_CHANNEL_SUCCESS);  // answered before the checks
  conn_tick(f.c);
  auto o = collect(f.replies());
  // The client has already been told SUCCESS, so the refusal can only reach it as text on stderr
  // and exit status 126.
  EXPECT_EQ(o.err, "quelmo: exec refused: exec is disabled\n");
  EXPECT_EQ(o.ends, (std::vector<std::string>{"exit-status 126", "eof", "close"}));
  // A second exec on the same channel gets CHANNEL_FAILURE.
  f.c->chans[0].close_sent = 0;  // let the request through to the kind check
  f.request(0, "exec", true, msg().str("ls"));
  r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type(), SSH_MSG_CHANNEL_FAILURE);
}

// Without a command string the request fails before the channel is taken, unlike a disabled exec,
// which is answered with SUCCESS first.
TEST_F(Channel, ExecMissingCommandFails) {
  fake_conn f;
  ASSERT_EQ(f.open(2), 0);
  f.request(0, "exec", true);
  auto r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type(), SSH_MSG_CHANNEL_FAILURE);
  EXPECT_EQ(f.c->chans[0].kind, 0);
}

TEST_F(Channel, CloseWhileProgramRunsKillsIt) {
  std::string dir = tu::make_temp_dir("chan-exec");
  ASSERT_EQ(quelmo_add_root("chanroot", dir.c_str()), 0);
  ASSERT_EQ(quelmo_exec_allow("*", "/bin/sleep", "@int"), 0);
  quelmo_exec_enable(1);
  fake_conn f;
  ASSERT_EQ(f.open(2), 0);
  // The bare name is enough: the log line checked below shows that it was run as /bin/sleep.
  f.request(0, "exec", true, msg().str("sleep 30"));
  auto r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type(), SSH_MSG_CHANNEL_SUCCESS);
  ASSERT_EQ(f.c->chans[0].kind, 2);
  ASSERT_NE(f.c->chans[0].exec, nullptr);
  EXPECT_EQ(conn_has_child(f.c), 1);
  // Read the pid now, because the CLOSE below releases the slot that holds it.
  pid_t pid = f.c->chans[0].exec->pid;
  conn_tick(f.c);

  f.send(SSH_MSG_CHANNEL_CLOSE, msg().u32(0));
  auto o = collect(f.replies());
  EXPECT_EQ(o.ends, (std::vector<std::string>{"close"}));  // no exit-status
  EXPECT_FALSE(f.c->chans[0].in_use);
  EXPECT_EQ(conn_has_child(f.c), 0);
  // Signal 0 only tests whether the process exists. A killed child that nobody has waited for
  // would still be found, so -1 also proves that it was collected.
  EXPECT_EQ(kill(pid, 0), -1);  // killed and collected
  auto lines = f.log();
  ASSERT_FALSE(lines.empty());
  // rfind with start position 0 is a prefix test; the duration at the end of the line varies and
  // is left out of the comparison.
  EXPECT_EQ(lines.back().rfind("exec killed on close " + f.peer +
                                   " user=tester argv=[/bin/sleep 30] bytes_out=0 dur_ms=",
                               0),
            0u)
      << lines.back();

  // These settings outlive the connection, so they are undone for the tests that follow.
  quelmo_exec_enable(0);
  quelmo_exec_clear();
  quelmo_remove_root("chanroot");
  tu::rm_rf(dir);
}

// ---- a running server, real clients, and a host reconfiguring meanwhile ----
// (Run under ThreadSanitizer, this shows the callbacks and the configuration
// calls share nothing without the lock.)

std::atomic<int> s_srv_opens{0}, s_srv_closes{0};

// Context of one echo session: allocated in srv_open, handed to each later callback and freed in
// srv_close.
struct srv_session {
  quelmo_channel *ch;
};
void *srv_open(const char *, quelmo_channel *ch, void *) {
  // The counters are atomic because the callbacks run while the test's own thread is waiting for
  // the clients.
  s_srv_opens++;
  return new srv_session{ch};
}
int32_t srv_data(void *ctx, const uint8_t *d, uint32_t n, void *) {
  srv_session *s = static_cast<srv_session *>(ctx);
  if (!d)
    return quelmo_channel_close(s->ch, 0);
  // An incomplete write returns -1, which ends the channel with status 0. The client would then
  // look successful, so the test also has to compare the echoed bytes.
  return quelmo_channel_write(s->ch, d, (int32_t)n) == (int32_t)n ? 0 : -1;
}
void srv_close(void *ctx, void *) {
  s_srv_closes++;
  delete static_cast<srv_session *>(ctx);
}

// Builds a public key line from a seed of 32 equal bytes, so the same argument gives the same key
// each time. The blob is 4 + 11 + 4 + 32 = 51 bytes, or 68 base64 characters, well within b64.
std::string ed25519_line(uint8_t seed_byte) {
  uint8_t seed[32], sk[64], pk[32];
  memset(seed, seed_byte, sizeof seed);
  qm_ed25519_key_pair(sk, pk, seed);
  msg blob;
  blob.str("ssh-ed25519").str(pk, 32);
  char b64[256];
  b64_encode(blob.b.data(), blob.b.size(), b64, sizeof b64, 1);
  return std::string("ssh-ed25519 ") + b64;
}

TEST(ChannelServer, EchoWhileHostReconfigures) {
  if (access("/usr/bin/ssh", X_OK) != 0)
    GTEST_SKIP() << "the OpenSSH client is not installed";
  std::string dir = tu::make_temp_dir("chan-srv");
  // Lets the clients log in as guest without a key, which they need because BatchMode rules out
  // any prompt.
  quelmo_set_guest(1);
  ASSERT_EQ(quelmo_register_subsystem("tsecho", srv_open, srv_data, srv_close, nullptr), 0);
  // Port 0 lets the system pick a free port; quelmo_port then tells which one it was.
  ASSERT_EQ(quelmo_start("127.0.0.1", 0, (dir + "/hostkey").c_str(), nullptr), 0);
  int port = quelmo_port();
  std::istringstream pub(quelmo_host_pubkey_line());
  std::string kt, kb;
  pub >> kt >> kb;
  // OpenSSH looks up a host on a non-default port as [address]:port. The temporary stream closes
  // at the end of the statement, so the file is complete before any client reads it.
  std::ofstream(dir + "/known_hosts") << "[127.0.0.1]:" << port << " " << kt << " " << kb << "\n";

  std::atomic<bool> stop{false};
  // Captures stop and dir by reference, so this thread has to be joined before either goes out of
  // scope.
  std::thread host([&] {
    std::string line = ed25519_line(5);
    // The bound ends the loop even if stop is never set; with at least 200 microseconds per round
    // that takes 20 seconds or more.
    for (int i = 0; !stop && i < 100000; i++) {
      std::string u = "user" + std::to_string(i % 5);
      quelmo_add_user_key(u.c_str(), line.c_str());
      quelmo_add_root("tsroot", dir.c_str());
      // Registers the same name again while sessions are using it; those sessions must carry on
      // undisturbed.
      quelmo_register_subsystem("tsecho", srv_open, srv_data, srv_close, nullptr);
      quelmo_set_guest(1);
      quelmo_remove_root("tsroot");
      // As 3 and 5 have no common factor, each of the five users gets removed in turn: user0,
      // user3, user1, user4, user2.
      if (i % 3 == 0)
        quelmo_remove_user(u.c_str());
      usleep(200);
    }
  });

  const int clients = 4;
  std::vector<std::thread> runners;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates. The -1 stands for a client that did not report.
  std::vector<int> status(clients, -1);
  for (int k = 0; k < clients; k++) {
    std::string in = dir + "/in" + std::to_string(k), out = dir + "/out" + std::to_string(k);
    std::string data;
    // Steps of 7 run through all 256 byte values, and k shifts the start (0, 7, 14 or 1, 8, 15),
    // so data crossing over between clients would show as a difference.
    for (int i = 0; i < 200000; i++)
      data.push_back((char)((i * 7 + k) & 0xff));
    std::ofstream(in, std::ios::binary) << data;
    std::string cmd = "ssh -F /dev/null -p " + std::to_string(port) +
                      " -o UserKnownHostsFile=" + dir +
                      "/known_hosts -o StrictHostKeyChecking=yes -o BatchMode=yes -o LogLevel=ERROR"
                      " -o ConnectTimeout=10 -s guest@127.0.0.1 tsecho < " +
                      in + " > " + out;
    // cmd and k are copied because they change or vanish with the loop; status outlives the
    // threads and is shared by reference.
    runners.emplace_back([cmd, k, &status] { status[k] = system(cmd.c_str()); });
  }
  // The clients are joined before stop is set, so the reconfiguring goes on for as long as any
  // session is running.
  for (auto &t : runners)
    t.join();
  stop = true;
  host.join();
  // Stopped before the checks, so the open and close counts are read with no server running.
  quelmo_stop();

  for (int k = 0; k < clients; k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(status[k], 0);
    std::string a, b;
    ASSERT_TRUE(tu::read_file(dir + "/in" + std::to_string(k), a));
    ASSERT_TRUE(tu::read_file(dir + "/out" + std::to_string(k), b));
    // Compared as a plain bool so that a mismatch prints the two sizes and not 200,000 bytes of
    // binary data.
    EXPECT_TRUE(a == b) << "echo differs: " << a.size() << " bytes sent, " << b.size() << " back";
  }
  EXPECT_EQ(s_srv_opens.load(), clients);
  EXPECT_EQ(s_srv_closes.load(), clients);
  EXPECT_EQ(quelmo_unregister_subsystem("tsecho"), 0);
  quelmo_clear_users();
  quelmo_set_guest(0);
  tu::rm_rf(dir);
}

}  // namespace
