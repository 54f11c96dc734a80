// The timers of one connection (login grace, idle time-out, rekey by bytes
// or time) and the tick that runs them after the channels' output.
#include "conn/timers.h"

#include <pthread.h>

#include "conn/auth.h"
#include "conn/chan_out.h"
#include "conn/conn.h"
#include "conn/kex.h"
#include "conn/ssh_proto.h"
#include "plat/plat.h"
#include "state/log.h"
#include "state/state.h"

// The limits of one tick, copied under the mutex.
struct tick_limits {
  int32_t exec_timeout_ms;
  int32_t exec_output_cap;
  int32_t idle_timeout_s;
  int32_t login_grace_s;
  int64_t rekey_bytes;
  int32_t rekey_seconds;
};

static void s_copy_limits(tick_limits *l) {
  pthread_mutex_lock(&G.mutex);
  l->exec_timeout_ms = G.exec_timeout_ms;
  l->exec_output_cap = G.exec_output_cap;
  l->idle_timeout_s = G.idle_timeout_s;
  l->login_grace_s = G.login_grace_s;
  l->rekey_bytes = G.rekey_bytes;
  l->rekey_seconds = G.rekey_seconds;
  pthread_mutex_unlock(&G.mutex);
}

static int s_rekey_due(const conn *c, const tick_limits *l, uint64_t now) {
  if (c->kex_count < 1 || c->kexinit_sent || c->kexinit_recv)
    return 0;
  if (l->rekey_bytes > 0 && c->bytes_since_kex > (uint64_t)l->rekey_bytes)
    return 1;
  return l->rekey_seconds > 0 && now - c->last_kex_ms > (uint64_t)l->rekey_seconds * 1000;
}

void conn_tick(conn *c) {
  conn_tick_at(c, plat_now_ms());
}

void conn_tick_at(conn *c, uint64_t now) {
  if (c->closed)
    return;
  if (auth_answer_due(c, now) && !c->closed) {
    // What the client sent meanwhile. Its packets stamp times later than
    // now, which the timers below must not see: they run on the next tick.
    conn_read_packets(c);
    return;
  }
  if (auth_rights_hold(c) != 0)
    return;
  tick_limits l;
  s_copy_limits(&l);
  chan_out_service(c, (uint32_t)l.exec_timeout_ms, (uint32_t)l.exec_output_cap, now);
  if (c->closed)
    return;
  // While the answer to a failed attempt waits, the time is ours, not the
  // client's: that answer decides first (the sixth failure ends the
  // connection with its own reason), and the grace time applies after it.
  if (!c->authenticated && !c->auth_answer_at_ms && l.login_grace_s > 0 &&
      now - c->started_ms > (uint64_t)l.login_grace_s * 1000) {
    conn_disconnect(c, SSH_DISCONNECT_BY_APPLICATION, "login grace time exceeded");
    return;
  }
  if (l.idle_timeout_s > 0 && now - c->last_activity_ms > (uint64_t)l.idle_timeout_s * 1000 &&
      !conn_has_child(c)) {
    conn_disconnect(c, SSH_DISCONNECT_BY_APPLICATION, "idle timeout");
    return;
  }
  if (s_rekey_due(c, &l, now)) {
    slog("rekey %s (bytes=%llu)", c->peer, (unsigned long long)c->bytes_since_kex);
    send_kexinit(c);
  }
}
