// What one connection may cost before and after login: the deadline for the
// identification line and first KEXINIT, re-keys before and after login,
// what renews the idle timer, and the random source with a full descriptor
// table. The clock is driven through conn_tick_at and the _at functions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "conn/auth.h"
#include "conn/timers.h"
#include "plat/plat.h"
#include "transport_peer.h"

using tp::disc;
using tp::last_log;
using tu::bytes;
using tu::msg;

namespace {

// Logs the peer in as "ticker" with its rights bound, as a login would.
void log_in(conn *c) {
  tu::ensure_user("ticker");
  snprintf(c->user, sizeof c->user, "ticker");
  c->authenticated = 1;
  auth_bind_rights(c, 0);
}

}  // namespace

// A client that connects and stays silent, or sends only its version line,
// used to keep its slot for the whole login grace (60 s).
TEST(HelloDeadline, IdentificationAndFirstKexinit) {
  struct {
    const char *what;
    bool version, kexinit;
    uint64_t elapsed;
    const char *text;  // null: the connection goes on
  } cases[] = {
      {"silent, deadline passed", false, false, CONN_HELLO_DEADLINE_MS + 1,
       "no identification line in time"},
      {"silent, deadline not yet", false, false, CONN_HELLO_DEADLINE_MS, nullptr},
      {"version only, deadline passed", true, false, CONN_HELLO_DEADLINE_MS + 1,
       "no KEXINIT in time"},
      {"KEXINIT in, the exchange runs on", true, true, CONN_HELLO_DEADLINE_MS + 1, nullptr},
  };
  for (auto &t : cases) {
    tp::peer p;
    if (t.version)
      p.hello();
    if (t.kexinit)
      p.send_kexinit(tp::kexinit_opts());
    uint64_t now = p.srv->started_ms + t.elapsed;
    conn_tick_at(p.srv, now);
    if (t.text) {
      EXPECT_EQ(disc(SSH_DISCONNECT_BY_APPLICATION, t.text), last_log()) << t.what;
      EXPECT_TRUE(p.srv->closed) << t.what;
    } else {
      EXPECT_FALSE(p.srv->closed) << t.what << ": " << p.srv->close_reason;
    }
  }
}

// Re-keys before login cost the server a host-key signature each for
// nothing: one unauthenticated connection ran 52 in 10 s.
TEST(Rekey, ClientKexinitBeforeLoginEndsTheConnection) {
  tp::peer p;
  p.handshake();
  ASSERT_EQ(1u, p.srv->kex_count);
  p.send(tp::kexinit_payload(tp::kexinit_opts()));
  EXPECT_TRUE(p.srv->closed);
  EXPECT_EQ(disc(SSH_DISCONNECT_PROTOCOL_ERROR, "key re-exchange before authentication"),
            last_log());
  EXPECT_EQ(0, p.srv->kexinit_sent) << "no KEXINIT of ours went out";
}

TEST(Rekey, ClientKexinitAfterLoginRunsUntilTooFrequent) {
  for (bool exhausted : {false, true}) {
    tp::peer p;
    p.handshake();
    log_in(p.srv);
    if (exhausted) {
      p.srv->rekey_tokens = 0;
      p.srv->rekey_tokens_ms = plat_now_ms();
    }
    p.send(tp::kexinit_payload(tp::kexinit_opts()));
    if (exhausted) {
      EXPECT_TRUE(p.srv->closed);
      EXPECT_EQ("disconnect 192.0.2.10 user=ticker reason=2: key re-exchanges too frequent",
                last_log());
    } else {
      EXPECT_FALSE(p.srv->closed) << p.srv->close_reason;
      EXPECT_EQ(1, p.srv->kexinit_recv);
      EXPECT_EQ(1, p.srv->kexinit_sent) << "answered with our KEXINIT";
    }
  }
}

TEST(Rekey, ClientRekeyAllowance) {
  tp::peer p;
  const uint64_t t0 = 1000000;
  for (int i = 0; i < CONN_REKEY_BURST; i++)
    EXPECT_EQ(1, kex_client_rekey_allow_at(p.srv, t0 + (uint64_t)i)) << i;
  EXPECT_EQ(0, kex_client_rekey_allow_at(p.srv, t0 + 10)) << "burst spent";
  EXPECT_EQ(0, kex_client_rekey_allow_at(p.srv, t0 + CONN_REKEY_REFILL_MS - 1));
  EXPECT_EQ(1, kex_client_rekey_allow_at(p.srv, t0 + CONN_REKEY_REFILL_MS)) << "one earned";
  EXPECT_EQ(0, kex_client_rekey_allow_at(p.srv, t0 + CONN_REKEY_REFILL_MS + 1));
  // A long pause refills to the burst, not beyond.
  uint64_t later = t0 + 100 * (uint64_t)CONN_REKEY_REFILL_MS;
  for (int i = 0; i < CONN_REKEY_BURST; i++)
    EXPECT_EQ(1, kex_client_rekey_allow_at(p.srv, later)) << i;
  EXPECT_EQ(0, kex_client_rekey_allow_at(p.srv, later));
  // After a large transfer a re-key is due anyway and is not counted.
  p.srv->bytes_since_kex = CONN_REKEY_FREE_BYTES;
  EXPECT_EQ(1, kex_client_rekey_allow_at(p.srv, later));
  EXPECT_EQ(0, p.srv->rekey_tokens);
}

// Keepalives renewed the idle timer, so a client sending IGNORE or
// keepalive@openssh.com every few seconds was never timed out.
TEST(Activity, WhatRenewsTheIdleTimer) {
  auto chan_req = [](const char *type) {
    return msg(SSH_MSG_CHANNEL_REQUEST).u32(0).str(std::string(type)).u8(1).get();
  };
  struct {
    const char *what;
    bytes payload;
    int authenticated;
    int activity;
  } cases[] = {
      {"IGNORE", msg(SSH_MSG_IGNORE).str(std::string("x")).get(), 1, 0},
      {"keepalive global request",
       msg(SSH_MSG_GLOBAL_REQUEST).str(std::string("keepalive@openssh.com")).u8(1).get(), 1, 0},
      {"keepalive channel request", chan_req("keepalive@openssh.com"), 1, 0},
      {"window adjust", msg(SSH_MSG_CHANNEL_WINDOW_ADJUST).u32(0).u32(100).get(), 1, 0},
      {"truncated channel request", msg(SSH_MSG_CHANNEL_REQUEST).u32(0).get(), 1, 0},
      {"exec request", chan_req("exec"), 1, 1},
      {"subsystem request", chan_req("subsystem"), 1, 1},
      {"channel data", msg(SSH_MSG_CHANNEL_DATA).u32(0).str(std::string("a")).get(), 1, 1},
      {"extended data", msg(SSH_MSG_CHANNEL_EXTENDED_DATA).u32(0).u32(1).str(std::string("a")).get(),
       1, 1},
      {"channel open", msg(SSH_MSG_CHANNEL_OPEN).str(std::string("session")).get(), 1, 1},
      {"login attempt", msg(SSH_MSG_USERAUTH_REQUEST).get(), 0, 1},
      {"userauth request after login", msg(SSH_MSG_USERAUTH_REQUEST).get(), 1, 0},
  };
  tp::peer p;
  for (auto &t : cases) {
    p.srv->authenticated = t.authenticated;
    EXPECT_EQ(t.activity, conn_is_activity(p.srv, t.payload.data(), t.payload.size())) << t.what;
  }
  EXPECT_EQ(0, conn_is_activity(p.srv, nullptr, 0));
}

TEST(Activity, IgnoreFloodDoesNotHoldAnIdleSession) {
  tp::peer p;
  p.hello();
  p.srv->kex_count = 1;
  p.srv->kexinit_sent = 0;
  log_in(p.srv);
  p.srv->last_activity_ms = 5;
  for (int i = 0; i < 3; i++)
    p.send(msg(SSH_MSG_IGNORE).str(std::string("keep me")).get());
  EXPECT_EQ(5u, p.srv->last_activity_ms);
  pthread_mutex_lock(&G.mutex);
  int32_t saved = G.idle_timeout_s;
  G.idle_timeout_s = 600;
  pthread_mutex_unlock(&G.mutex);
  conn_tick_at(p.srv, 5 + 600001);
  pthread_mutex_lock(&G.mutex);
  G.idle_timeout_s = saved;
  pthread_mutex_unlock(&G.mutex);
  EXPECT_EQ("disconnect 192.0.2.10 user=ticker reason=11: idle timeout", last_log());
}

// With the table full, opening /dev/urandom per call failed the next login
// with "random source failed".
TEST(RandomSource, WorksWithAFullDescriptorTable) {
  int r = tp::in_child([] {
    if (qm_random_open() != 0)
      return 10;
    struct rlimit rl = {64, 64};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
      return (int)tp::CHILD_CANNOT;
    int opened = 0;
    while (opened < 100 && open("/dev/null", O_RDONLY) >= 0)
      opened++;
    if (open("/dev/null", O_RDONLY) >= 0)
      return 11;  // the table did not fill
    uint8_t buf[64] = {0}, zero[64] = {0};
    for (int i = 0; i < 3; i++) {
      if (qm_random(buf, sizeof buf) != 0)
        return 12;
    }
    return memcmp(buf, zero, sizeof buf) != 0 ? 0 : 13;
  });
  if (r < 0)
    GTEST_SKIP() << "cannot lower the descriptor limit here";
  EXPECT_EQ(0, r);
}

// A descriptor closed under the library (a host that closes everything it
// does not know of) is opened again at the next use.
TEST(RandomSource, ReopensAfterItsDescriptorWasClosed) {
  int r = tp::in_child([] {
    if (qm_random_open() != 0)
      return 10;
    // Close every descriptor above the standard three, as such a host would.
    for (int fd = 3; fd < 1024; fd++)
      close(fd);
    uint8_t buf[32];
    return qm_random(buf, sizeof buf) == 0 ? 0 : 11;
  });
  EXPECT_EQ(0, r);
}
