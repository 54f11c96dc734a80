// The connection record: identification exchange, input limits,
// disconnects, message admission and the periodic tick.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "conn/auth.h"
#include "conn/dispatch.h"
#include "conn/timers.h"
#include "conn/packet.h"
#include "conn/ssh_proto.h"
#include "plat/plat.h"
#include "quelmo.h"
#include "testutil.h"
#include "transport_peer.h"

using tp::bytes;
using tp::msg;

using tp::disc;
using tp::last_log;

// ------------------------------------------------------------ identification

struct version_case {
  const char *what;
  // Each chunk goes in with its own feed() call, so a row can cut the line at any byte, even
  // between the CR and the LF as "split everywhere" does.
  std::vector<std::string> chunks;
  const char *stored;  // accepted: client_version; null: refused
  // The identification line goes out in both cases. A row with 0 here is closed and logged as a
  // protocol error, with no packet sent to the client.
  uint32_t reason;     // refused with a DISCONNECT packet, or 0 when nothing is sent
  const char *text;
};

// Builds n banner lines of len bytes plus CR LF. The default of 10 keeps each one far below the
// length limit, so only the number of lines decides: 32 pass, the 33rd is refused.
static std::string lines(int n, size_t len = 10) {
  std::string s;
  for (int i = 0; i < n; i++)
    s += std::string(len, 'b') + "\r\n";
  return s;
}

TEST(Version, IdentificationLines) {
  // The row that uses this adds a bare LF and no CR, so exactly 255 bytes come before the LF. The
  // 256-byte rows go one past that limit, and are refused whether the LF has arrived or not.
  std::string l255(255, 'x');
  std::vector<version_case> cases = {
      {"bare LF", {"SSH-2.0-bare\n"}, "SSH-2.0-bare", 0, nullptr},
      {"CR LF", {"SSH-2.0-OpenSSH_9.2\r\n"}, "SSH-2.0-OpenSSH_9.2", 0, nullptr},
      {"1.99", {"SSH-1.99-old\r\n"}, "SSH-1.99-old", 0, nullptr},
      {"split everywhere", {"SS", "H-2", ".0-", "split\r", "\n"}, "SSH-2.0-split", 0, nullptr},
      {"32 banner lines", {lines(32) + "SSH-2.0-after\r\n"}, "SSH-2.0-after", 0, nullptr},
      {"255-byte banner line", {l255 + "\nSSH-2.0-x\r\n"}, "SSH-2.0-x", 0, nullptr},
      {"255-byte version line", {"SSH-2.0-" + std::string(246, 'v') + "\r\n"}, nullptr, 0, nullptr},
      {"1.5",
       {"SSH-1.5-old\r\n"},
       nullptr,
       SSH_DISCONNECT_PROTOCOL_VERSION_NOT_SUPPORTED,
       "only SSH-2.0 is supported"},
      {"seven characters",
       {"SSH-2.0\r\n"},
       nullptr,
       SSH_DISCONNECT_PROTOCOL_VERSION_NOT_SUPPORTED,
       "only SSH-2.0 is supported"},
      {"NUL inside",
       {std::string("SSH-2.0-a\0b\r\n", 13)},
       nullptr,
       SSH_DISCONNECT_PROTOCOL_VERSION_NOT_SUPPORTED,
       "only SSH-2.0 is supported"},
      {"33 banner lines",
       {lines(33) + "SSH-2.0-after\r\n"},
       nullptr,
       0,
       "too many lines before version"},
      {"256 bytes, no LF", {std::string(256, 'y')}, nullptr, 0, "version line too long"},
      {"256 bytes, then LF", {std::string(256, 'y') + "\n"}, nullptr, 0, "version line too long"},
  };
  for (auto &t : cases) {
    // A refusal closes the connection for good, so each row needs its own peer. r keeps the result
    // of the last chunk only.
    tp::peer p;
    int r = 0;
    for (auto &ch : t.chunks)
      r = p.feed(ch);
    std::string what = t.what;
    // This row has no stored text and would otherwise be taken for a refusal. "SSH-2.0-" and 246
    // letters make 254 characters, and the CR brings the count before the LF to 255. The CR is
    // dropped from what is stored, hence 254 below.
    if (what == "255-byte version line") {
      // 255 bytes before the LF, the CR included, is the longest accepted.
      EXPECT_EQ(0, r);
      EXPECT_EQ(254u, strlen(p.srv->client_version));
      continue;
    }
    if (t.stored) {
      EXPECT_EQ(0, r) << t.what << ": " << p.srv->close_reason;
      EXPECT_STREQ(t.stored, p.srv->client_version) << t.what;
      EXPECT_EQ(1, p.srv->kexinit_sent) << t.what;
      // The whole input is consumed, banner lines and line ending included; a leftover byte would
      // be read as the start of the first packet.
      EXPECT_EQ(0u, p.srv->in.len) << t.what;
      continue;
    }
    EXPECT_EQ(-1, r) << t.what;
    EXPECT_STREQ(t.text, p.srv->close_reason) << t.what;
    ASSERT_GE(p.srv->out.len, 20u);
    EXPECT_EQ(0, memcmp(p.srv->out.data, "SSH-2.0-quelmo_1.0\r\n", 20));
    // Steps over the 20 bytes of the identification line, which is not a packet, so that the
    // search for the DISCONNECT starts on a packet boundary.
    p.out_pos = 20;
    uint32_t reason = 0;
    std::string text;
    if (t.reason) {
      ASSERT_TRUE(p.last_disconnect(&reason, &text)) << t.what;
      EXPECT_EQ(t.reason, reason) << t.what;
      EXPECT_EQ(t.text, text) << t.what;
      EXPECT_EQ(disc(SSH_DISCONNECT_PROTOCOL_VERSION_NOT_SUPPORTED, t.text), last_log());
    } else {
      EXPECT_EQ(20u, p.srv->out.len) << t.what << ": nothing follows the identification line";
      EXPECT_EQ(disc(SSH_DISCONNECT_PROTOCOL_ERROR, t.text), last_log()) << t.what;
    }
  }
}

TEST(Version, BytesAfterTheLineAreProcessedAsPackets) {
  tp::peer p;
  bytes k = p.frame(tp::kexinit_payload(tp::kexinit_opts()));
  std::string chunk = "SSH-2.0-eager\r\n" + std::string(k.begin(), k.end());
  // Line and packet arrive in a single feed(), so the switch from reading lines to reading packets
  // has to happen within that call. The sequence number ends at 1 because it counts packets and
  // not the identification line.
  EXPECT_EQ(0, p.feed(chunk));
  EXPECT_EQ(1, p.srv->kexinit_recv);
  EXPECT_EQ(1u, p.srv->in_seq);
}

TEST(Conn, InputOverflowAndFeedAfterClose) {
  tp::peer p;
  p.hello();
  bytes big(525313, 0);
  EXPECT_EQ(-1, p.feed(big));
  EXPECT_EQ(disc(SSH_DISCONNECT_PROTOCOL_ERROR, "input buffer overflow"), last_log());
  // Once closed, the connection refuses even a single byte, so a caller that feeds again gets -1
  // and not a second attempt at parsing.
  EXPECT_EQ(-1, p.feed(bytes{0}));
}

TEST(Conn, OnlyTheFirstDisconnectCounts) {
  tp::peer p;
  p.hello();
  int before = quelmo_log_count();
  conn_disconnect(p.srv, SSH_DISCONNECT_PROTOCOL_ERROR, "first");
  size_t out = p.srv->out.len;
  // The second call must change nothing: no bytes are added to the output, the reason is not
  // replaced and no log line is written, which is why the count below rises by one and not by two.
  conn_disconnect(p.srv, SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "second");
  EXPECT_EQ(out, p.srv->out.len);
  EXPECT_STREQ("first", p.srv->close_reason);
  EXPECT_EQ(disc(SSH_DISCONNECT_PROTOCOL_ERROR, "first"), last_log());
  EXPECT_EQ(before + 1, quelmo_log_count());
  uint32_t reason = 0;
  std::string text;
  ASSERT_TRUE(p.last_disconnect(&reason, &text));
  EXPECT_EQ(SSH_DISCONNECT_PROTOCOL_ERROR, reason);
  EXPECT_EQ("first", text);
}

TEST(Conn, NewRecordDefaults) {
  tp::install_host_key();
  // Both the peer name and the address may be null; the name then reads "?". The back pointer in
  // every channel slot is set here, before any channel is opened.
  conn *c = conn_new(7, nullptr, nullptr);
  ASSERT_NE(nullptr, c);
  EXPECT_STREQ("?", c->peer);
  EXPECT_EQ(7, c->fd);
  for (auto &ch : c->chans)
    EXPECT_EQ(c, ch.conn);
  EXPECT_EQ(0, conn_start(c));
  // Starting queues the identification line and nothing else. The KEXINIT follows only once the
  // client's own line has been accepted.
  EXPECT_EQ(20u, c->out.len);
  conn_free(c);
  std::string longpeer(100, 'p');
  uint8_t addr[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  // A name that is too long is cut and still terminated: of 100 characters 63 are kept. The
  // address is stored as all 16 bytes, here an IPv4 address in its IPv6-mapped form.
  c = conn_new(3, longpeer.c_str(), addr);
  EXPECT_EQ(63u, strlen(c->peer));
  EXPECT_EQ(0, memcmp(addr, c->peer_addr, 16));
  conn_free(c);
  conn_free(nullptr);
}

// ------------------------------------------------------------ dispatch

// A connection whose first exchange is taken as done, without protection.
struct plain_conn : tp::peer {
  plain_conn() {
    hello();
    // Accepting the client's line made the server send its KEXINIT and set kexinit_sent. Left set,
    // it would hold back channel messages and stop a rekey, so it is cleared while kex_count says
    // that one exchange is complete. No keys exist, so packets stay readable in both directions.
    srv->kex_count = 1;
    srv->kexinit_sent = 0;
  }
  // Returns the next packet's payload, or empty bytes when nothing is waiting. The tests compare
  // with bytes{} to show that the server stayed silent.
  bytes next() {
    tp::plain_pkt p;
    if (!next_plain(&p))
      return {};
    return p.payload;
  }
};

TEST(Dispatch, AdmissionAndRouting) {
  struct {
    const char *what;
    int kex_done, service_ok, authenticated;
    bytes payload;
    const char *refusal;  // null: goes on
    int reason;
  } cases[] = {
      {"service before KEXINIT", 0, 0, 0,
       msg(SSH_MSG_SERVICE_REQUEST).str(std::string("ssh-userauth")).get(),
       "message before KEXINIT", SSH_DISCONNECT_PROTOCOL_ERROR},
      {"userauth before KEXINIT", 0, 0, 0, msg(SSH_MSG_USERAUTH_REQUEST).get(),
       "message before KEXINIT", SSH_DISCONNECT_PROTOCOL_ERROR},
      {"ignore before KEXINIT", 0, 0, 0, bytes{SSH_MSG_IGNORE}, nullptr, 0},
      {"userauth without service", 1, 0, 0, msg(SSH_MSG_USERAUTH_REQUEST).get(),
       "userauth before service request", SSH_DISCONNECT_PROTOCOL_ERROR},
      {"message 60", 1, 1, 0, msg(SSH_MSG_USERAUTH_PK_OK).get(), "unexpected userauth message",
       SSH_DISCONNECT_PROTOCOL_ERROR},
      {"channel open before auth", 1, 1, 0,
       msg(SSH_MSG_CHANNEL_OPEN).str(std::string("session")).get(),
       "connection protocol before authentication", SSH_DISCONNECT_PROTOCOL_ERROR},
      {"ssh-connection", 1, 0, 0,
       msg(SSH_MSG_SERVICE_REQUEST).str(std::string("ssh-connection")).get(),
       "service not available", SSH_DISCONNECT_SERVICE_NOT_AVAILABLE},
      {"service after auth", 1, 1, 1,
       msg(SSH_MSG_SERVICE_REQUEST).str(std::string("ssh-userauth")).get(), "service not available",
       SSH_DISCONNECT_SERVICE_NOT_AVAILABLE},
      {"over-long service name", 1, 0, 0,
       msg(SSH_MSG_SERVICE_REQUEST).str(std::string(64, 's')).get(), "service not available",
       SSH_DISCONNECT_SERVICE_NOT_AVAILABLE},
      {"message 31", 1, 0, 0, msg(SSH_MSG_KEX_ECDH_REPLY).get(), "unexpected KEX message",
       SSH_DISCONNECT_PROTOCOL_ERROR},
      {"message 49", 1, 0, 0, msg(49).get(), "unexpected KEX message",
       SSH_DISCONNECT_PROTOCOL_ERROR},
      {"debug", 1, 0, 0, bytes{SSH_MSG_DEBUG, 0}, nullptr, 0},
  };
  for (auto &t : cases) {
    plain_conn p;
    // The state is written straight into the record, overriding the constructor's kex_count of 1
    // where a row wants 0. A row can so stand at any stage of the login without running the steps
    // before it.
    p.srv->kex_count = (uint32_t)t.kex_done;
    p.srv->service_ok = t.service_ok;
    p.srv->authenticated = t.authenticated;
    p.send(t.payload);
    if (t.refusal) {
      EXPECT_EQ(disc(t.reason, t.refusal), last_log()) << t.what;
      EXPECT_TRUE(p.srv->closed) << t.what;
    } else {
      EXPECT_FALSE(p.srv->closed) << t.what << ": " << p.srv->close_reason;
      // IGNORE and DEBUG must be swallowed. An UNIMPLEMENTED reply would leave the connection open
      // as well, so checking closed alone would not be enough.
      EXPECT_EQ(bytes{}, p.next()) << t.what << ": no reply";
    }
  }
}

TEST(Dispatch, ServiceRequestIsAcceptedAgainBeforeAuth) {
  plain_conn p;
  // A repeated request gets the same answer and leaves service_ok at 1. It is being authenticated
  // that ends this, as the "service after auth" row above shows.
  for (int i = 0; i < 2; i++) {
    p.send(msg(SSH_MSG_SERVICE_REQUEST).str(std::string("ssh-userauth")).get());
    EXPECT_EQ(msg(SSH_MSG_SERVICE_ACCEPT).str(std::string("ssh-userauth")).get(), p.next());
    EXPECT_EQ(1, p.srv->service_ok);
  }
}

TEST(Dispatch, UnknownNumbersGetUnimplementedWithTheirSequenceNumber) {
  plain_conn p;
  // Four different bytes, so a reply with the wrong byte order cannot match. The step of 9 for
  // each round shows that the number is taken from the packet just received. Setting in_seq by
  // hand works because these packets are plain and nothing in them depends on it.
  uint32_t seq = 0x01020304;
  // These numbers get a reply and the connection goes on, unlike 31, 49 and 60 in the admission
  // table, which end it with a DISCONNECT.
  for (uint8_t num : bytes{0, SSH_MSG_EXT_INFO, 22, 29, 128, 200, 255}) {
    p.srv->in_seq = seq;
    p.send(bytes{num, 1, 2});
    EXPECT_EQ(msg(SSH_MSG_UNIMPLEMENTED).u32(seq).get(), p.next()) << (int)num;
    EXPECT_FALSE(p.srv->closed);
    seq += 9;
  }
}

TEST(Dispatch, ClientDisconnectClosesQuietly) {
  plain_conn p;
  int before = quelmo_log_count();
  // The return value is -1 as for an error, because the caller has to stop either way. What
  // differs is that nothing is logged and no DISCONNECT is sent back.
  EXPECT_EQ(-1, p.send(msg(SSH_MSG_DISCONNECT)
                           .u32(SSH_DISCONNECT_BY_APPLICATION)
                           .str(std::string("bye"))
                           .str(std::string(""))
                           .get()));
  EXPECT_TRUE(p.srv->closed);
  EXPECT_STREQ("client disconnected", p.srv->close_reason);
  EXPECT_EQ(before, quelmo_log_count());
  EXPECT_EQ(bytes{}, p.next());
}

TEST(Dispatch, EmptyPayloadAndActivityTime) {
  plain_conn p;
  // An old stamp that any real clock reading exceeds. Even an ignored message renews it, so a
  // client that sends only IGNORE still counts as active.
  p.srv->last_activity_ms = 5;
  p.send(bytes{SSH_MSG_IGNORE});
  EXPECT_GT(p.srv->last_activity_ms, 5u);
  // packet_length 12 with padding 11 leaves no payload.
  bytes empty = {0, 0, 0, 12, 11};
  // The length of 12 covers the padding length byte and 11 bytes of padding, which leaves 12 - 1 -
  // 11 = 0 for the payload. With the 4 length bytes the packet is 16 bytes long, so it is complete
  // and is refused for being empty, not for being short.
  empty.resize(16, 0);
  EXPECT_EQ(-1, p.feed(empty));
  EXPECT_EQ(disc(SSH_DISCONNECT_PROTOCOL_ERROR, "empty packet"), last_log());
}

// ------------------------------------------------------------ housekeeping

struct limits_guard {
  int32_t saved[6];
  int64_t saved_bytes;
  // Replaces the process-wide limits for one scope, since tests running later in the same process
  // would otherwise inherit them. Declare it before the connection: the old values then come back
  // only after the connection is gone. Zero switches a limit off.
  limits_guard(int32_t grace, int32_t idle, int64_t rekey_bytes, int32_t rekey_s) {
    g_init();
    pthread_mutex_lock(&G.mutex);
    saved[0] = G.login_grace_s;
    saved[1] = G.idle_timeout_s;
    saved[2] = G.rekey_seconds;
    saved_bytes = G.rekey_bytes;
    G.login_grace_s = grace;
    G.idle_timeout_s = idle;
    G.rekey_bytes = rekey_bytes;
    G.rekey_seconds = rekey_s;
    pthread_mutex_unlock(&G.mutex);
  }
  ~limits_guard() {
    pthread_mutex_lock(&G.mutex);
    G.login_grace_s = saved[0];
    G.idle_timeout_s = saved[1];
    G.rekey_seconds = saved[2];
    G.rekey_bytes = saved_bytes;
    pthread_mutex_unlock(&G.mutex);
  }
};

TEST(Tick, LoginGraceAndIdleTimeout) {
  // Limits are in seconds and ages in milliseconds: 60 against 60001 is just over. The "not yet"
  // rows stay a full second below the limit, because conn_tick is not given the time and the clock
  // moves on between setting the stamps and the check.
  struct {
    const char *what;
    int32_t grace, idle;
    uint64_t started_ago, idle_ago;
    int authenticated, child;
    const char *text;
  } cases[] = {
      {"grace passed", 60, 600, 60001, 0, 0, 0, "login grace time exceeded"},
      {"grace not yet", 60, 600, 59000, 0, 0, 0, nullptr},
      {"grace off", 0, 600, 1000000, 0, 0, 0, nullptr},
      {"grace ends with login", 60, 600, 1000000, 0, 1, 0, nullptr},
      {"idle passed", 0, 600, 0, 600001, 1, 0, "idle timeout"},
      {"idle not yet", 0, 600, 0, 599000, 1, 0, nullptr},
      {"idle off", 0, 0, 0, 10000000, 1, 0, nullptr},
      {"idle with a child running", 0, 600, 0, 600001, 1, 1, nullptr},
  };
  for (auto &t : cases) {
    limits_guard g(t.grace, t.idle, 0, 0);
    plain_conn p;
    uint64_t now = plat_now_ms();
    p.srv->started_ms = now - t.started_ago;
    p.srv->last_activity_ms = now - t.idle_ago;
    if (t.authenticated) {
      // The user has to exist and its name has to be in the record before the rights are bound, as
      // auth_bind_rights is handed the connection and not the name.
      tu::ensure_user("ticker");
      snprintf(p.srv->user, sizeof p.srv->user, "ticker");
      p.srv->authenticated = 1;
      auth_bind_rights(p.srv, 0);
    }
    chan *ch = &p.srv->chans[3];
    exec_proc *fake = (exec_proc *)&p;  // only compared with null here
    // A slot in use with a non-null exec counts as a running program, and that suspends the idle
    // timeout: the last row is 600001 ms idle and still stays open.
    if (t.child) {
      ch->in_use = 1;
      ch->exec = fake;
    }
    conn_tick(p.srv);
    // The pointer leads to no real exec_proc, so it has to be gone before the connection is torn
    // down at the end of this round.
    ch->exec = nullptr;
    ch->in_use = 0;
    if (t.text) {
      // disc() writes the line for a connection without a user. For a row that is logged in, the
      // six characters "user=-" are exchanged for the user's name.
      std::string line = disc(SSH_DISCONNECT_BY_APPLICATION, t.text);
      if (t.authenticated)
        line.replace(line.find("user=-"), 6, "user=ticker");
      EXPECT_EQ(line, last_log()) << t.what;
      EXPECT_TRUE(p.srv->closed) << t.what;
    } else {
      EXPECT_FALSE(p.srv->closed) << t.what << ": " << p.srv->close_reason;
    }
  }
}

TEST(Tick, RekeyByBytesOrTime) {
  struct {
    const char *what;
    int64_t bytes_limit;
    int32_t seconds;
    uint64_t sent, since_ms;
    uint32_t kex_count;
    int kexinit_recv;
    bool rekey;
  } cases[] = {
      {"bytes passed", 16384, 0, 16385, 0, 1, 0, true},
      {"bytes reached only", 16384, 0, 16384, 0, 1, 0, false},
      {"time passed", 0, 3600, 0, 3600001, 1, 0, true},
      {"time not yet", 0, 3600, 0, 3599000, 1, 0, false},
      {"both off", 0, 0, 1u << 30, 100000000, 1, 0, false},
      {"before the first exchange", 16384, 0, 16385, 0, 0, 0, false},
      {"while the client's exchange runs", 16384, 0, 16385, 0, 1, 1, false},
  };
  for (auto &t : cases) {
    limits_guard g(0, 0, t.bytes_limit, t.seconds);
    plain_conn p;
    // plain_conn left kexinit_sent at 0, so in the last two rows just one thing holds the rekey
    // back: kex_count 0 in the first of them, the client's KEXINIT already received in the other.
    p.srv->kex_count = t.kex_count;
    p.srv->kexinit_recv = t.kexinit_recv;
    // The byte limit has to be exceeded, not just met: 16384 sent bytes do nothing, 16385 start an
    // exchange. The time limit works on its own, and its log line then reports bytes=0.
    p.srv->bytes_since_kex = t.sent;
    p.srv->last_kex_ms = plat_now_ms() - t.since_ms;
    int before = quelmo_log_count();
    conn_tick(p.srv);
    bytes k = p.next();
    if (t.rekey) {
      EXPECT_EQ("rekey 192.0.2.10 (bytes=" + std::to_string(t.sent) + ")", last_log()) << t.what;
      ASSERT_FALSE(k.empty()) << t.what;
      EXPECT_EQ(SSH_MSG_KEXINIT, k[0]) << t.what;
      EXPECT_EQ(1, p.srv->kexinit_sent);
      conn_tick(p.srv);  // no second KEXINIT while this one runs
      EXPECT_EQ(bytes{}, p.next()) << t.what;
    } else {
      EXPECT_EQ(before, quelmo_log_count()) << t.what;
      EXPECT_EQ(bytes{}, k) << t.what;
    }
  }
}

// A channel with pending output, as the channel layer leaves it.
static chan *open_chan(conn *c, int slot, uint32_t window, uint32_t max_packet, int kind) {
  chan *ch = &c->chans[slot];
  ch->in_use = 1;
  ch->local_id = (uint32_t)slot;
  // Differs from local_id on purpose: a message that carried the server's own number instead of
  // the client's would show 2 where 102 is expected.
  ch->peer_id = 100 + (uint32_t)slot;
  ch->peer_window = window;
  ch->peer_max_packet = max_packet;
  ch->kind = kind;
  ch->subsys_index = -1;
  wb_init(&ch->out_buf, CHAN_OUT_LIMIT);
  wb_init(&ch->err_buf, CHAN_ERR_LIMIT);
  return ch;
}

static bytes filled(size_t n, uint8_t seed) {
  // With seed 1 the bytes run 1, 32, 63 and so on, modulo 256. As 31 is odd, the pattern repeats
  // only after 256 bytes, so a piece that is shifted by a few bytes shows up in a comparison.
  bytes b(n);
  for (size_t i = 0; i < n; i++)
    b[i] = (uint8_t)(seed + i * 31);
  return b;
}

// Decodes one CHANNEL_DATA or EXTENDED_DATA message: recipient and bytes.
static bool data_msg(const bytes &m, uint8_t num, uint32_t *recipient, bytes *data) {
  // Empty bytes mean that no packet was waiting. They give false like any other message type,
  // which is what ends a loop over p.next().
  if (m.empty() || m[0] != num)
    return false;
  rbuf r;
  rb_init(&r, m.data() + 1, m.size() - 1);
  *recipient = rb_u32(&r);
  // The type code is read only for extended data, where it stands before the string. Reading it
  // from plain data would swallow the string's length.
  if (num == SSH_MSG_CHANNEL_EXTENDED_DATA && rb_u32(&r) != SSH_EXTENDED_DATA_STDERR)
    return false;
  uint64_t n = 0;
  const uint8_t *p = rb_str(&r, &n);
  // Read errors collect in r.failed, so one check after the last read covers them all, and it has
  // to come before p is used. Bytes left after the string also make the message invalid.
  if (r.failed || rb_left(&r) != 0)
    return false;
  data->assign(p, p + n);
  return true;
}

TEST(Tick, FlushStaysWithinWindowAndPacketSize) {
  limits_guard g(0, 0, 0, 0);
  plain_conn p;
  // The window of 40000 is smaller than the 100000 bytes queued below. One tick sends 32768 bytes,
  // then the 7232 that still fit, which leaves the window at 0 and 60000 bytes in the buffer.
  chan *ch = open_chan(p.srv, 2, 40000, 32768, CHAN_KIND_SUBSYS);
  bytes out = filled(100000, 1);
  wb_put(&ch->out_buf, out.data(), out.size());
  conn_tick(p.srv);
  uint32_t to = 0;
  bytes d, got;
  ASSERT_TRUE(data_msg(p.next(), SSH_MSG_CHANNEL_DATA, &to, &d));
  EXPECT_EQ(102u, to);
  EXPECT_EQ(32768u, d.size());
  got = d;
  ASSERT_TRUE(data_msg(p.next(), SSH_MSG_CHANNEL_DATA, &to, &d));
  EXPECT_EQ(40000u - 32768, d.size());
  got.insert(got.end(), d.begin(), d.end());
  EXPECT_EQ(bytes{}, p.next());
  EXPECT_EQ(0u, ch->peer_window);
  EXPECT_EQ(60000u, ch->out_buf.len);
  EXPECT_EQ(40000u, ch->bytes_out);
  conn_tick(p.srv);  // nothing moves without window
  EXPECT_EQ(bytes{}, p.next());
  // Stands for a window adjustment from the client. The remaining 60000 bytes now fit the window
  // and leave as 32768 and 27232, although the client would take packets of 50000.
  ch->peer_window = 1000000;
  ch->peer_max_packet = 50000;  // the 32768-byte cap still applies
  conn_tick(p.srv);
  while (data_msg(p.next(), SSH_MSG_CHANNEL_DATA, &to, &d)) {
    EXPECT_LE(d.size(), 32768u);
    got.insert(got.end(), d.begin(), d.end());
  }
  EXPECT_EQ(out, got);
  EXPECT_EQ(0u, ch->out_buf.len);
}

TEST(Tick, StdoutBeforeStderrThenExitStatusEofClose) {
  limits_guard g(0, 0, 0, 0);
  plain_conn p;
  chan *a = open_chan(p.srv, 0, 1 << 20, 32768, CHAN_KIND_SUBSYS);
  chan *b = open_chan(p.srv, 5, 1 << 20, 32768, CHAN_KIND_NONE);
  wb_put(&a->out_buf, "out", 3);
  wb_put(&a->err_buf, "err", 3);
  wb_put(&b->out_buf, "bee", 3);
  // Finishing is set while both buffers still hold data. The tick must empty stdout, then stderr,
  // and only then report the exit status, EOF and CLOSE, since nothing may follow the CLOSE. Slot
  // 0 goes through all of this before slot 5 sends anything.
  a->finishing = 1;
  a->exit_status = 3;
  b->finishing = 1;
  conn_tick(p.srv);
  uint32_t to = 0;
  bytes d;
  ASSERT_TRUE(data_msg(p.next(), SSH_MSG_CHANNEL_DATA, &to, &d));
  EXPECT_EQ(bytes({'o', 'u', 't'}), d);
  ASSERT_TRUE(data_msg(p.next(), SSH_MSG_CHANNEL_EXTENDED_DATA, &to, &d));
  EXPECT_EQ(bytes({'e', 'r', 'r'}), d);
  // The zero byte says that no reply is wanted, so the server can go straight on to EOF and CLOSE
  // without waiting for the client.
  EXPECT_EQ(
      msg(SSH_MSG_CHANNEL_REQUEST).u32(100).str(std::string("exit-status")).u8(0).u32(3).get(),
      p.next());
  EXPECT_EQ(msg(SSH_MSG_CHANNEL_EOF).u32(100).get(), p.next());
  EXPECT_EQ(msg(SSH_MSG_CHANNEL_CLOSE).u32(100).get(), p.next());
  // Slot 5 carries nothing: no exit status.
  ASSERT_TRUE(data_msg(p.next(), SSH_MSG_CHANNEL_DATA, &to, &d));
  EXPECT_EQ(105u, to);
  EXPECT_EQ(msg(SSH_MSG_CHANNEL_EOF).u32(105).get(), p.next());
  EXPECT_EQ(msg(SSH_MSG_CHANNEL_CLOSE).u32(105).get(), p.next());
  EXPECT_EQ(bytes{}, p.next());
  EXPECT_EQ(1, a->close_sent);
  conn_tick(p.srv);  // each at most once
  EXPECT_EQ(bytes{}, p.next());
}

TEST(Tick, OutputWaitsForTheWindowBeforeTheChannelEnds) {
  limits_guard g(0, 0, 0, 0);
  plain_conn p;
  // Two bytes of window for four bytes of output: "ab" leaves and "cd" has to wait. Ending the
  // channel at this point would lose the rest, so exit_sent must still be 0 after the first tick.
  chan *a = open_chan(p.srv, 1, 2, 32768, CHAN_KIND_SUBSYS);
  wb_put(&a->out_buf, "abcd", 4);
  a->finishing = 1;
  a->exit_status = 3;
  conn_tick(p.srv);
  uint32_t to = 0;
  bytes d;
  ASSERT_TRUE(data_msg(p.next(), SSH_MSG_CHANNEL_DATA, &to, &d));
  EXPECT_EQ(bytes({'a', 'b'}), d);
  EXPECT_EQ(bytes{}, p.next());
  EXPECT_EQ(0, a->exit_sent);
  a->peer_window = 10;
  conn_tick(p.srv);
  ASSERT_TRUE(data_msg(p.next(), SSH_MSG_CHANNEL_DATA, &to, &d));
  EXPECT_EQ(bytes({'c', 'd'}), d);
  EXPECT_EQ(SSH_MSG_CHANNEL_REQUEST, p.next()[0]);
}

TEST(Tick, ChannelOutputIsHeldDuringAServerStartedExchange) {
  limits_guard g(0, 0, 0, 0);
  plain_conn p;
  chan *a = open_chan(p.srv, 0, 1 << 20, 32768, CHAN_KIND_SUBSYS);
  wb_put(&a->out_buf, "held", 4);
  a->finishing = 1;
  // Marks the server's own KEXINIT as sent. Until the new keys are in place channel messages may
  // not go out, so the tick moves them to the deferred queue in their normal order and the client
  // sees nothing.
  p.srv->kexinit_sent = 1;
  conn_tick(p.srv);
  EXPECT_EQ(bytes{}, p.next());
  // Data, exit-status, EOF and CLOSE, each as length and payload.
  bytes want;
  for (const bytes &m :
       {msg(SSH_MSG_CHANNEL_DATA).u32(100).str(std::string("held")).get(),
        msg(SSH_MSG_CHANNEL_REQUEST).u32(100).str(std::string("exit-status")).u8(0).u32(0).get(),
        msg(SSH_MSG_CHANNEL_EOF).u32(100).get(), msg(SSH_MSG_CHANNEL_CLOSE).u32(100).get()}) {
    bytes len(4);
    // Each held message is stored behind its length in four big-endian bytes. The first one has 1
    // + 4 + 4 + 4 = 13 bytes, so the queue starts with 00 00 00 0d.
    put_u32be(len.data(), (uint32_t)m.size());
    want.insert(want.end(), len.begin(), len.end());
    want.insert(want.end(), m.begin(), m.end());
  }
  EXPECT_EQ(tu::hex(want), tu::hex(p.srv->deferred.data, p.srv->deferred.len));
}

// A connection that ends because a resource ran out says so in its close
// reason (the close line prints it), instead of passing for a normal end.
TEST(CloseReason, ResourceLimitsNameTheirCause) {
  struct {
    const char *what;
    // Runs after the message has been built and just before it is sent, so a row can spoil either
    // the connection or the message itself.
    std::function<void(tu::fake_conn &, wbuf &)> arrange;
    const char *reason;
  } cases[] = {
      {"send queue at its limit (a client that stopped reading)",
       [](tu::fake_conn &f, wbuf &) {
         // What a stalled client leaves behind: the queue filled to its limit.
         wb_reserve(&f.c->out, CONN_OUT_LIMIT - 16);
         // Leaves room for 16 bytes, while the message alone has 1 + 4 + 4 + 32 = 41. Only the
         // length is set and no bytes are written, so the space has to be reserved first.
         f.c->out.len = CONN_OUT_LIMIT - 16;
       },
       "send queue full"},
      {"output held during a key exchange over its limit",
       [](tu::fake_conn &f, wbuf &) {
         f.c->kexinit_sent = 1;  // our KEXINIT is out: channel messages wait
         wb_reserve(&f.c->deferred, CONN_DEFERRED_LIMIT - 16);
         f.c->deferred.len = CONN_DEFERRED_LIMIT - 16;
       },
       "output held during key exchange over its limit"},
      {"a message that could not be built", [](tu::fake_conn &, wbuf &w) { w.failed = 1; },
       "message could not be built (out of memory)"},
  };
  for (auto &t : cases) {
    SCOPED_TRACE(t.what);
    tu::fake_conn f("closer");
    wbuf w;
    wb_init(&w, 256);
    wb_u8(&w, SSH_MSG_CHANNEL_DATA);
    wb_u32(&w, 0);
    wb_str(&w, "0123456789abcdef0123456789abcdef", 32);
    t.arrange(f, w);
    send_payload(f.c, &w);
    // The message still belongs to the caller after send_payload, also when sending fails, so it
    // is freed here in every case.
    wb_free(&w);
    EXPECT_TRUE(f.c->closed);
    EXPECT_STREQ(f.c->close_reason, t.reason);
  }
}

// The first cause stays: a later failure does not rename a close.
TEST(CloseReason, FirstCauseStays) {
  tu::fake_conn f;
  conn_disconnect(f.c, SSH_DISCONNECT_BY_APPLICATION, "idle timeout");
  // The second failure comes in through conn_fail and not conn_disconnect, so both ways of ending
  // a connection have to respect a reason that is already set.
  conn_fail(f.c, "send queue full");
  EXPECT_STREQ(f.c->close_reason, "idle timeout");
}
