// User authentication requests driven on a connection record without a
// socket: replies are read back from the plain (pre-key) output buffer.
#include <gtest/gtest.h>

#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "buf/wbuf.h"
#include "conn/auth.h"
#include "conn/conn.h"
#include "conn/dispatch.h"
#include "conn/timers.h"
#include "conn/ssh_proto.h"
#include "crypto/adapter.h"
#include "keys/base64.h"
#include "plat/plat.h"
#include "quelmo.h"
#include "state/admission.h"
#include "state/state.h"
#include "testutil.h"

namespace {

using tu::bytes;
using tu::msg;

int count_lines(const std::vector<std::string> &lines, const std::string &needle) {
  int n = 0;
  for (auto &l : lines)
    n += l.find(needle) != std::string::npos;
  return n;
}

// A connection after key exchange and service request, before authentication.
struct fake_conn : tu::fake_conn {
  int request(const msg &m) {
    rbuf r;
    rb_init(&r, m.b.data(), m.b.size());
    return handle_userauth(c, &r);
  }
};

msg request_head(const std::string &user, const std::string &method,
                 const std::string &service = "ssh-connection") {
  msg m;
  m.str(user).str(service).str(method);
  return m;
}

msg password_request(const std::string &user, const std::string &pw, bool change = false) {
  msg m = request_head(user, "password");
  m.u8(change ? 1 : 0).str(pw);
  return m;
}

const bytes FAILURE = [] {
  msg m;
  m.u8(SSH_MSG_USERAUTH_FAILURE).str("publickey,password").u8(0);
  return m.b;
}();
const bytes SUCCESS = {SSH_MSG_USERAUTH_SUCCESS};

// An Ed25519 user key with its blob and authorized-key line.
struct ed_key {
  uint8_t sk[64], pk[32];
  bytes blob;
  std::string line;
  explicit ed_key(uint8_t seed_byte) {
    uint8_t seed[32];
    memset(seed, seed_byte, sizeof seed);
    qm_ed25519_key_pair(sk, pk, seed);
    msg m;
    m.str("ssh-ed25519").str(pk, 32);
    blob = m.b;
    char b64[2048];
    b64_encode(blob.data(), blob.size(), b64, sizeof b64, 1);
    line = std::string("ssh-ed25519 ") + b64 + " test";
  }
  // Signature blob over what RFC 4252 says a client signs.
  bytes sign(const conn *c, const std::string &user, const std::string &alg = "ssh-ed25519") const {
    msg d;
    d.str(c->session_id, c->session_id_len)
        .u8(SSH_MSG_USERAUTH_REQUEST)
        .str(user)
        .str("ssh-connection")
        .str("publickey");
    d.u8(1).str(alg).str(blob);
    uint8_t sig[64];
    qm_ed25519_sign(sig, sk, d.b.data(), d.b.size());
    msg s;
    s.str("ssh-ed25519").str(sig, 64);
    return s.b;
  }
};

msg pubkey_request(const std::string &user, const std::string &alg, const bytes &blob,
                   const bytes *sig) {
  msg m = request_head(user, "publickey");
  m.u8(sig ? 1 : 0).str(alg).str(blob);
  if (sig)
    m.str(*sig);
  return m;
}

class Auth : public ::testing::Test {
 protected:
  void SetUp() override {
    quelmo_clear_users();
    quelmo_set_guest(0);
  }
  void TearDown() override {
    quelmo_clear_users();
    quelmo_set_guest(0);
  }
};

// ---- the method "none" and the guest login ----

TEST_F(Auth, NoneForRealUserFailsUncounted) {
  ASSERT_EQ(quelmo_add_user_password("alice", "pw-alice"), 0);
  fake_conn f;
  EXPECT_EQ(f.request(request_head("alice", "none")), 0);
  auto r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], FAILURE);
  EXPECT_EQ(f.c->auth_failures, 0);
  EXPECT_FALSE(f.c->authenticated);
}

TEST_F(Auth, GuestLogin) {
  struct {
    int guest_on;
    const char *name;
    bool ok;
  } cases[] = {
      {1, "guest", true},  {1, "anonymous", true}, {1, "Guest", false},
      {1, "alice", false}, {0, "guest", false},    {0, "anonymous", false},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(std::string(k.name) + (k.guest_on ? " on" : " off"));
    quelmo_set_guest(k.guest_on);
    fake_conn f;
    EXPECT_EQ(f.request(request_head(k.name, "none")), 0);
    auto r = f.replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], k.ok ? SUCCESS : FAILURE);
    EXPECT_EQ(f.c->authenticated, k.ok ? 1 : 0);
    EXPECT_EQ(f.c->auth_failures, 0);
    if (k.ok) {
      EXPECT_STREQ(f.c->user, "guest");
      EXPECT_EQ(count_lines(f.log(), "auth ok " + f.peer + " user=guest method=none"), 1);
    } else {
      EXPECT_STREQ(f.c->user, "");
      EXPECT_TRUE(f.log().empty());
    }
  }
}

TEST_F(Auth, UnknownMethodFailsUncounted) {
  fake_conn f;
  EXPECT_EQ(f.request(request_head("alice", "keyboard-interactive")), 0);
  auto r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], FAILURE);
  EXPECT_EQ(f.c->auth_failures, 0);
}

// ---- password ----

TEST_F(Auth, PasswordRightWrongAndChangeFlag) {
  ASSERT_EQ(quelmo_add_user_password("bob", "correct horse"), 0);
  {
    fake_conn f;
    EXPECT_EQ(f.request(password_request("bob", "correct horse")), 0);
    auto r = f.replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], SUCCESS);
    EXPECT_STREQ(f.c->user, "bob");
    EXPECT_EQ(count_lines(f.log(), "auth ok " + f.peer + " user=bob method=password"), 1);
    // Later requests on an authenticated connection get no answer at all.
    EXPECT_EQ(f.request(password_request("bob", "wrong")), 0);
    EXPECT_TRUE(f.replies().empty());
  }
  {
    fake_conn f;
    EXPECT_EQ(f.request(password_request("bob", "correct horsE")), 0);
    auto r = f.replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], FAILURE);
    EXPECT_EQ(f.c->auth_failures, 1);
    EXPECT_EQ(count_lines(f.log(), "auth fail " + f.peer + " user=bob method=password"), 1);
  }
  {
    // Changing passwords is not offered: refused and counted, even with the
    // right old password, and without a log line.
    fake_conn f;
    EXPECT_EQ(f.request(password_request("bob", "correct horse", true)), 0);
    auto r = f.replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], FAILURE);
    EXPECT_EQ(f.c->auth_failures, 1);
    EXPECT_FALSE(f.c->authenticated);
    EXPECT_TRUE(f.log().empty());
  }
}

TEST_F(Auth, UnknownUserAndKeyOnlyUserLookLikeWrongPassword) {
  ed_key k(7);
  ASSERT_EQ(quelmo_add_user_key("keyonly", k.line.c_str()), 0);
  for (const char *name : {"nobody", "keyonly"}) {
    SCOPED_TRACE(name);
    fake_conn f;
    EXPECT_EQ(f.request(password_request(name, "whatever")), 0);
    auto r = f.replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], FAILURE);
    EXPECT_EQ(f.c->auth_failures, 1);
    EXPECT_EQ(count_lines(f.log(), "auth fail " + f.peer + " user=" + name + " method=password"),
              1);
  }
}

TEST_F(Auth, PasswordNeverReachesTheLog) {
  ASSERT_EQ(quelmo_add_user_password("carol", "s3cret-Pa55"), 0);
  fake_conn f;
  f.request(password_request("carol", "guess-Pa55-xyz"));
  f.request(password_request("carol", "s3cret-Pa55"));
  for (int i = 0; i < quelmo_log_count(); i++) {
    std::string line = quelmo_log_line(i);
    EXPECT_EQ(line.find("Pa55"), std::string::npos) << line;
  }
}

// Five counted failures are answered after growing delays; the sixth ends
// the connection with reason 14 and no failure reply. A delay waits in the
// connection (auth_answer_at_ms), not in a sleep, so it is read off exactly.
TEST_F(Auth, SixthCountedFailureDisconnects) {
  ASSERT_EQ(quelmo_add_user_password("dave", "pw"), 0);
  fake_conn f;
  const uint64_t delay_ms[6] = {0, 100, 200, 400, 800, 2000};
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i + 1);
    uint64_t before = plat_now_ms();
    // The change flag makes a counted failure without key derivation.
    EXPECT_EQ(f.request(password_request("dave", "pw", true)), 0);
    uint64_t after = plat_now_ms();
    uint64_t at = f.c->auth_answer_at_ms;
    if (delay_ms[i] == 0) {
      EXPECT_EQ(at, 0u) << "answered at once";
    } else {
      EXPECT_GE(at, before + delay_ms[i]);
      EXPECT_LE(at, after + delay_ms[i]);
      EXPECT_TRUE(f.replies().empty()) << "nothing before the delay is over";
      EXPECT_EQ(auth_answer_due(f.c, at - 1), 0);
      EXPECT_TRUE(f.replies().empty());
      EXPECT_EQ(auth_answer_due(f.c, at), 1);
      EXPECT_EQ(f.c->auth_answer_at_ms, 0u);
    }
    auto r = f.replies();
    ASSERT_EQ(r.size(), 1u);
    if (i < 5) {
      EXPECT_EQ(r[0], FAILURE);
      EXPECT_FALSE(f.c->closed);
    } else {
      rbuf rd;
      rb_init(&rd, r[0].data(), r[0].size());
      EXPECT_EQ(rb_u8(&rd), SSH_MSG_DISCONNECT);
      EXPECT_EQ(rb_u32(&rd), SSH_DISCONNECT_NO_MORE_AUTH_METHODS_AVAILABLE);
      char text[128];
      ASSERT_EQ(rb_cstr(&rd, text, sizeof text), 0);
      EXPECT_STREQ(text, "too many authentication failures");
      EXPECT_TRUE(f.c->closed);
    }
  }
  EXPECT_EQ(f.c->auth_failures, 6);
}

// An unprotected packet around a payload (the fake connection has no keys).
bytes plain_packet(const bytes &payload) {
  size_t pad = 8 - (payload.size() + 5) % 8;
  if (pad < 4)
    pad += 8;
  msg m;
  m.u32((uint32_t)(payload.size() + pad + 1)).u8((uint8_t)pad).raw(payload).raw(bytes(pad, 0));
  return m.b;
}

// While an answer waits, what the client sent next stays unread: a guest
// login pipelined behind a failed password is not granted before the
// failure is answered, and the tick at the answer's time reads it.
TEST_F(Auth, PacketsBehindAWaitingAnswerAreReadAfterIt) {
  quelmo_set_guest(1);
  fake_conn f;
  uint64_t now = plat_now_ms();
  ip_note_fail_at(f.c->peer_addr, now);  // the next failure is the second: 100 ms
  bytes wrong = msg(SSH_MSG_USERAUTH_REQUEST).raw(password_request("dave", "x", true).b).b;
  bytes guest = msg(SSH_MSG_USERAUTH_REQUEST).raw(request_head("guest", "none").b).b;
  bytes both = plain_packet(wrong);
  bytes second = plain_packet(guest);
  both.insert(both.end(), second.begin(), second.end());

  EXPECT_EQ(conn_feed(f.c, both.data(), both.size()), 0);
  uint64_t at = f.c->auth_answer_at_ms;
  ASSERT_NE(at, 0u);
  EXPECT_FALSE(f.c->authenticated) << "the guest request waits behind the answer";
  EXPECT_TRUE(f.replies().empty());

  conn_tick_at(f.c, at - 1);
  EXPECT_TRUE(f.replies().empty());
  conn_tick_at(f.c, at);
  auto r = f.replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], FAILURE);
  EXPECT_EQ(r[1], SUCCESS);
  EXPECT_TRUE(f.c->authenticated);
  EXPECT_FALSE(f.c->closed);
}

// The held packets are stamped with the clock when they are read, later than
// the tick's own time; the tick's timers must not take that for an idle
// connection (an unsigned difference gone negative).
TEST_F(Auth, HeldPacketsDoNotTripTheTimers) {
  quelmo_set_guest(1);
  fake_conn f;
  ip_note_fail_at(f.c->peer_addr, plat_now_ms());
  bytes wrong = msg(SSH_MSG_USERAUTH_REQUEST).raw(password_request("dave", "x", true).b).b;
  bytes guest = plain_packet(msg(SSH_MSG_USERAUTH_REQUEST).raw(request_head("guest", "none").b).b);
  bytes both = plain_packet(wrong);
  both.insert(both.end(), guest.begin(), guest.end());
  ASSERT_EQ(conn_feed(f.c, both.data(), both.size()), 0);
  uint64_t at = f.c->auth_answer_at_ms;
  ASSERT_NE(at, 0u);
  uint64_t tick = plat_now_ms() - 1;  // a tick whose time was read before the packets
  f.c->auth_answer_at_ms = tick;
  conn_tick_at(f.c, tick);
  EXPECT_TRUE(f.c->authenticated);
  EXPECT_FALSE(f.c->closed) << f.c->close_reason;
}

// The sixth failure's answer waits 2 s; a login grace time that runs out
// meanwhile does not take the close from it (the reason stays 14).
TEST_F(Auth, WaitingAnswerDecidesBeforeTheLoginGrace) {
  ASSERT_EQ(quelmo_set_limits(QUELMO_DEFAULT_MAX_CONNS, QUELMO_DEFAULT_IDLE_TIMEOUT_S, 60), 0);
  fake_conn f;
  uint64_t now = plat_now_ms();
  for (int i = 0; i < 5; i++)
    ip_note_fail_at(f.c->peer_addr, now);
  f.c->auth_failures = 5;
  EXPECT_EQ(f.request(password_request("dave", "x", true)), 0);
  uint64_t at = f.c->auth_answer_at_ms;
  ASSERT_NE(at, 0u);
  f.c->started_ms = at - 60500;  // the grace time ends half a second before the answer
  conn_tick_at(f.c, at - 100);
  EXPECT_FALSE(f.c->closed) << f.c->close_reason;
  conn_tick_at(f.c, at);
  EXPECT_TRUE(f.c->closed);
  EXPECT_STREQ(f.c->close_reason, "too many authentication failures");
}

// ---- lockout (the clock-taking admission functions stand in for waiting) ----

TEST_F(Auth, LockedAddressRefusedEvenForGuest) {
  quelmo_set_guest(1);
  fake_conn locked, other;
  uint64_t now = plat_now_ms();
  for (int i = 0; i < 30; i++)
    ip_note_fail_at(locked.c->peer_addr, now);
  ASSERT_EQ(ip_locked(locked.c->peer_addr), 1);

  EXPECT_EQ(locked.request(request_head("guest", "none")), 0);
  ASSERT_NE(locked.c->auth_answer_at_ms, 0u) << "a locked address still waits its back-off";
  EXPECT_EQ(auth_answer_due(locked.c, locked.c->auth_answer_at_ms), 1);
  auto r = locked.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], FAILURE);
  EXPECT_EQ(locked.c->auth_failures, 1);
  EXPECT_FALSE(locked.c->authenticated);
  EXPECT_EQ(count_lines(locked.log(), "auth refused " + locked.peer + ": address locked out"), 1);

  // Another address is not affected.
  EXPECT_EQ(other.request(request_head("guest", "none")), 0);
  r = other.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], SUCCESS);
}

TEST_F(Auth, OldFailuresDoNotLock) {
  quelmo_set_guest(1);
  // Far beyond any uptime: a request judged by the machine's clock instead of
  // the one passed in would see these failures in the future, still locked.
  const uint64_t t0 = 1ull << 40;
  fake_conn f;
  for (int i = 0; i < 30; i++)
    ip_note_fail_at(f.c->peer_addr, t0);
  // The request's own clock, so the test needs no machine up for 10 minutes.
  auto request_at = [&](uint64_t now) {
    msg m = request_head("anonymous", "none");
    rbuf r;
    rb_init(&r, m.b.data(), m.b.size());
    return handle_userauth_at(f.c, &r, now);
  };
  // Ten minutes after the latest failure the address is free again (the
  // locked case is the test above).
  EXPECT_EQ(request_at(t0 + 600000), 0);
  auto r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], SUCCESS);
}

// ---- malformed requests ----

TEST_F(Auth, MalformedRequestsDisconnect) {
  std::string nul_name("ab\0cd", 5);
  struct {
    const char *what;
    msg m;
    uint32_t reason;
    const char *text;
  } cases[] = {
      {"65-byte name", request_head(std::string(65, 'x'), "none"), SSH_DISCONNECT_PROTOCOL_ERROR,
       "bad USERAUTH_REQUEST"},
      {"NUL in name", request_head(nul_name, "none"), SSH_DISCONNECT_PROTOCOL_ERROR,
       "bad USERAUTH_REQUEST"},
      {"32-byte method", request_head("alice", std::string(32, 'm')), SSH_DISCONNECT_PROTOCOL_ERROR,
       "bad USERAUTH_REQUEST"},
      {"truncated", msg().str("alice").str("ssh-connection"), SSH_DISCONNECT_PROTOCOL_ERROR,
       "bad USERAUTH_REQUEST"},
      {"other service", request_head("alice", "none", "ssh-userauth"),
       SSH_DISCONNECT_SERVICE_NOT_AVAILABLE, "unknown service"},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    fake_conn f;
    EXPECT_EQ(f.request(k.m), -1);
    EXPECT_TRUE(f.c->closed);
    EXPECT_STREQ(f.c->close_reason, k.text);
    auto r = f.replies();
    ASSERT_EQ(r.size(), 1u);
    rbuf rd;
    rb_init(&rd, r[0].data(), r[0].size());
    EXPECT_EQ(rb_u8(&rd), SSH_MSG_DISCONNECT);
    EXPECT_EQ(rb_u32(&rd), k.reason);
  }
}

TEST_F(Auth, SixtyFourByteNameIsAccepted) {
  fake_conn f;
  EXPECT_EQ(f.request(request_head(std::string(64, 'n'), "none")), 0);
  auto r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], FAILURE);
}

TEST_F(Auth, ControlByteInNameIsLoggedAsQuestionMark) {
  ed_key k(9);
  fake_conn f;
  EXPECT_EQ(f.request(pubkey_request(std::string("ev\x01l\x7f"), "ssh-ed25519", k.blob, nullptr)),
            0);
  EXPECT_EQ(count_lines(f.log(), "user=ev?l? method=publickey (unknown key)"), 1);
}

// ---- public keys ----

TEST_F(Auth, PublicKeyQueryThenSignature) {
  ed_key k(1);
  ASSERT_EQ(quelmo_add_user_key("erin", k.line.c_str()), 0);
  fake_conn f;
  EXPECT_EQ(f.request(pubkey_request("erin", "ssh-ed25519", k.blob, nullptr)), 0);
  auto r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  msg pk_ok;
  pk_ok.u8(SSH_MSG_USERAUTH_PK_OK).str("ssh-ed25519").str(k.blob);
  EXPECT_EQ(r[0], pk_ok.b);
  EXPECT_EQ(f.c->auth_failures, 0);
  EXPECT_TRUE(f.log().empty());

  bytes sig = k.sign(f.c, "erin");
  EXPECT_EQ(f.request(pubkey_request("erin", "ssh-ed25519", k.blob, &sig)), 0);
  r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], SUCCESS);
  EXPECT_STREQ(f.c->user, "erin");
  EXPECT_EQ(count_lines(f.log(), "auth ok " + f.peer + " user=erin method=publickey"), 1);
}

TEST_F(Auth, PublicKeyFailures) {
  ed_key held(2), stranger(3);
  ASSERT_EQ(quelmo_add_user_key("frank", held.line.c_str()), 0);
  bytes rsa_blob = msg().str("ssh-rsa").str(bytes{1, 0, 1}).str(bytes(257, 0x5a)).b;
  bytes rsa_sig = msg().str("ssh-rsa").str(bytes(256, 1)).b;

  struct probe {
    const char *what;
    std::function<msg(const conn *)> build;
    int counted;
    const char *log_tail;  // null: no log line
  };
  std::vector<probe> cases = {
      {"unknown key query",
       [&](const conn *) { return pubkey_request("frank", "ssh-ed25519", stranger.blob, nullptr); },
       0, "user=frank method=publickey (unknown key)"},
      {"unknown key signed",
       [&](const conn *c) {
         bytes s = stranger.sign(c, "frank");
         return pubkey_request("frank", "ssh-ed25519", stranger.blob, &s);
       },
       1, "user=frank method=publickey (unknown key)"},
      {"unknown user",
       [&](const conn *c) {
         bytes s = held.sign(c, "nobody");
         return pubkey_request("nobody", "ssh-ed25519", held.blob, &s);
       },
       1, "user=nobody method=publickey (unknown key)"},
      {"signature by another key",
       [&](const conn *c) {
         bytes s = stranger.sign(c, "frank");
         return pubkey_request("frank", "ssh-ed25519", held.blob, &s);
       },
       1, "user=frank method=publickey (bad signature)"},
      {"signature for another user",
       [&](const conn *c) {
         bytes s = held.sign(c, "frankie");
         return pubkey_request("frank", "ssh-ed25519", held.blob, &s);
       },
       1, "user=frank method=publickey (bad signature)"},
      {"ed25519 key with rsa-sha2-256",
       [&](const conn *) { return pubkey_request("frank", "rsa-sha2-256", held.blob, nullptr); }, 1,
       "user=frank method=publickey alg=rsa-sha2-256 (not accepted)"},
      {"ssh-rsa with SHA-1",
       [&](const conn *) { return pubkey_request("frank", "ssh-rsa", rsa_blob, &rsa_sig); }, 1,
       "user=frank method=publickey alg=ssh-rsa (not accepted)"},
      {"control byte in algorithm",
       [&](const conn *) { return pubkey_request("frank", "ssh-ed\x02", held.blob, nullptr); }, 1,
       "alg=ssh-ed? (not accepted)"},
      {"blob of 1101 bytes",
       [&](const conn *) {
         bytes big = held.blob;
         big.resize(1101, 0);
         return pubkey_request("frank", "ssh-ed25519", big, nullptr);
       },
       1, nullptr},
      {"announced signature missing",
       [&](const conn *) {
         msg m = request_head("frank", "publickey");
         m.u8(1).str("ssh-ed25519").str(held.blob);
         return m;
       },
       1, nullptr},
      {"32-byte algorithm name",
       [&](const conn *) {
         return pubkey_request("frank", std::string(32, 'a'), held.blob, nullptr);
       },
       1, nullptr},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    fake_conn f;
    EXPECT_EQ(f.request(k.build(f.c)), 0);
    auto r = f.replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], FAILURE);
    EXPECT_EQ(f.c->auth_failures, k.counted);
    EXPECT_FALSE(f.c->authenticated);
    auto lines = f.log();
    if (k.log_tail) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(k.log_tail), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(Auth, KeyRemovedFromTableNoLongerWorks) {
  ed_key k(4);
  ASSERT_EQ(quelmo_add_user_key("gina", k.line.c_str()), 0);
  ASSERT_EQ(quelmo_remove_user("gina"), 0);
  fake_conn f;
  bytes sig = k.sign(f.c, "gina");
  EXPECT_EQ(f.request(pubkey_request("gina", "ssh-ed25519", k.blob, &sig)), 0);
  auto r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], FAILURE);
}

// ---- rights the host takes away ----

// What the host does after a login, and whether the login survives it.
struct revocation_case {
  const char *what;
  bool guest;  // the login is the guest login, else "rita" by password
  std::function<void()> host_change;
  const char *ends_with;  // the close reason, or null when the login stays
};

const revocation_case REVOCATIONS[] = {
    {"user removed", false, [] { quelmo_remove_user("rita"); }, "user removed"},
    {"table cleared", false, [] { quelmo_clear_users(); }, "user removed"},
    {"removed and added again", false,
     [] {
       quelmo_remove_user("rita");
       ed_key k(9);
       quelmo_add_user_key("rita", k.line.c_str());
     },
     "user removed"},
    {"another user removed", false, [] { quelmo_remove_user("other"); }, nullptr},
    {"a key added to the same user", false,
     [] {
       ed_key k(8);
       quelmo_add_user_key("rita", k.line.c_str());
     },
     nullptr},
    {"guest login off", true, [] { quelmo_set_guest(0); }, "guest login disabled"},
    {"guest login off and on again", true,
     [] {
       quelmo_set_guest(0);
       quelmo_set_guest(1);
     },
     "guest login disabled"},
    {"guest login switched on again while on", true, [] { quelmo_set_guest(1); }, nullptr},
    {"guest login off for a password user", false, [] { quelmo_set_guest(0); }, nullptr},
    {"guest user removed", true, [] { quelmo_remove_user("other"); }, nullptr},
};

// A login made through auth_ok, as the methods make it.
void log_in(fake_conn &f, bool guest) {
  if (guest)
    auth_ok(f.c, "guest", "none");
  else
    auth_ok(f.c, "rita", "password");
  f.replies();
}

void set_up_accounts() {
  ed_key a(6), b(7);
  quelmo_add_user_key("rita", a.line.c_str());
  quelmo_add_user_key("other", b.line.c_str());
  quelmo_set_guest(1);
}

// The housekeeping tick ends a login whose rights were taken away, with
// reason 11 and the reason in the disconnect and close lines.
TEST_F(Auth, TickEndsLoginsWhoseRightsAreGone) {
  for (const revocation_case &t : REVOCATIONS) {
    SCOPED_TRACE(t.what);
    quelmo_clear_users();
    set_up_accounts();
    fake_conn f;
    log_in(f, t.guest);
    conn_tick_at(f.c, plat_now_ms());
    ASSERT_FALSE(f.c->closed) << "nothing changed yet";
    t.host_change();
    conn_tick_at(f.c, plat_now_ms());
    if (!t.ends_with) {
      EXPECT_FALSE(f.c->closed) << f.c->close_reason;
      continue;
    }
    EXPECT_TRUE(f.c->closed);
    EXPECT_STREQ(f.c->close_reason, t.ends_with);
    auto r = f.replies();
    ASSERT_EQ(r.size(), 1u);
    rbuf rd;
    rb_init(&rd, r[0].data(), r[0].size());
    EXPECT_EQ(rb_u8(&rd), SSH_MSG_DISCONNECT);
    EXPECT_EQ(rb_u32(&rd), SSH_DISCONNECT_BY_APPLICATION);
    std::string user = t.guest ? "guest" : "rita";
    EXPECT_EQ(count_lines(f.log(),
                          "disconnect " + f.peer + " user=" + user + " reason=11: " + t.ends_with),
              1);
  }
}

// Before that tick, a channel open or request of such a login is not served:
// the connection ends at the request.
TEST_F(Auth, RequestsAfterRevocationEndTheConnection) {
  struct {
    const char *what;
    bytes payload;
  } requests[] = {
      {"channel open", msg(SSH_MSG_CHANNEL_OPEN).str("session").u32(0).u32(65536).u32(32768).b},
      {"exec request", msg(SSH_MSG_CHANNEL_REQUEST).u32(0).str("exec").u8(1).str("true").b},
  };
  for (auto &q : requests) {
    SCOPED_TRACE(q.what);
    quelmo_clear_users();
    set_up_accounts();
    fake_conn f;
    log_in(f, false);
    ASSERT_EQ(quelmo_remove_user("rita"), 0);
    EXPECT_EQ(dispatch(f.c, q.payload.data(), q.payload.size(), 0), -1);
    EXPECT_TRUE(f.c->closed);
    EXPECT_STREQ(f.c->close_reason, "user removed");
    auto r = f.replies();
    ASSERT_EQ(r.size(), 1u) << "only the DISCONNECT";
    EXPECT_EQ(r[0][0], SSH_MSG_DISCONNECT);
    EXPECT_EQ(f.c->chans[0].in_use, 0);
  }
}

}  // namespace
