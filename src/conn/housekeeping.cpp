#include "conn/housekeeping.h"

#include <pthread.h>

#include "conn/auth.h"
#include "conn/chan_exec.h"
#include "conn/channel.h"
#include "conn/conn.h"
#include "conn/kex.h"
#include "conn/packet.h"
#include "conn/ssh_proto.h"
#include "plat/plat.h"
#include "state/log.h"
#include "state/state.h"

enum { DATA_PIECE_MAX = 32768, OUT_BUF_ID = 0, ERR_BUF_ID = 1 };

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

static uint64_t s_min(uint64_t a, uint64_t b) {
  return a < b ? a : b;
}

static int s_sendq_full(const conn *c) {
  return c->out.len + c->deferred.len >= CONN_SENDQ_BOUND;
}

// Sends as much of one channel buffer as the client's window and the send
// queue's bound allow.
static void s_flush_buf(conn *c, chan *ch, wbuf *b, int which) {
  uint64_t pos = 0, len = b->len;
  if (len == 0)
    return;
  wbuf w;
  wb_init(&w, DATA_PIECE_MAX + 64);
  while (pos < len && ch->peer_window > 0 && !c->closed && !s_sendq_full(c)) {
    uint64_t n =
        s_min(s_min(len - pos, ch->peer_window), s_min(ch->peer_max_packet, DATA_PIECE_MAX));
    wb_reset(&w);
    wb_u8(&w, which == OUT_BUF_ID ? SSH_MSG_CHANNEL_DATA : SSH_MSG_CHANNEL_EXTENDED_DATA);
    wb_u32(&w, ch->peer_id);
    if (which == ERR_BUF_ID)
      wb_u32(&w, SSH_EXTENDED_DATA_STDERR);
    wb_str(&w, b->data + pos, n);
    send_payload(c, &w);
    ch->peer_window -= (uint32_t)n;
    ch->bytes_out += n;
    pos += n;
  }
  wb_free(&w);
  wb_consume(b, pos);
}

static void s_send_exit_status(conn *c, chan *ch) {
  wbuf w;
  wb_init(&w, 64);
  wb_u8(&w, SSH_MSG_CHANNEL_REQUEST);
  wb_u32(&w, ch->peer_id);
  wb_cstr(&w, "exit-status");
  wb_u8(&w, 0);
  wb_u32(&w, (uint32_t)ch->exit_status);
  send_payload(c, &w);
  wb_free(&w);
}

// Pending output first, then exit status, EOF and CLOSE once it is all out.
static void s_flush_chan(conn *c, chan *ch) {
  s_flush_buf(c, ch, &ch->out_buf, OUT_BUF_ID);
  s_flush_buf(c, ch, &ch->err_buf, ERR_BUF_ID);
  if (c->closed || !ch->finishing || ch->out_buf.len != 0 || ch->err_buf.len != 0)
    return;
  if (!ch->exit_sent && ch->kind >= CHAN_KIND_SUBSYS) {
    s_send_exit_status(c, ch);
    ch->exit_sent = 1;
  }
  if (!ch->eof_sent) {
    chan_send_simple(c, ch, SSH_MSG_CHANNEL_EOF);
    ch->eof_sent = 1;
  }
  chan_send_simple(c, ch, SSH_MSG_CHANNEL_CLOSE);
  ch->close_sent = 1;
  // Nothing more goes out on this channel; its buffers' memory need not
  // wait for the client's CLOSE.
  wb_free(&ch->out_buf);
  wb_free(&ch->err_buf);
}

int conn_output_waiting(const conn *c) {
  if (c->closed || s_sendq_full(c))
    return 0;
  for (int i = 0; i < CHAN_SLOTS; i++) {
    const chan *ch = &c->chans[i];
    if (!ch->in_use || ch->close_sent)
      continue;
    int held = ch->out_buf.len > 0 || ch->err_buf.len > 0;
    if (held ? ch->peer_window > 0 : ch->finishing)
      return 1;
  }
  return 0;
}

static void s_service_channels(conn *c, const tick_limits *l, uint64_t now) {
  for (int i = 0; i < CHAN_SLOTS && !c->closed; i++) {
    chan *ch = &c->chans[i];
    if (!ch->in_use)
      continue;
    if (ch->kind == CHAN_KIND_PROG && ch->exec && !ch->exec_done)
      exec_service(c, ch, (uint32_t)l->exec_timeout_ms, (uint32_t)l->exec_output_cap, (int64_t)now);
    if (!ch->close_sent)
      s_flush_chan(c, ch);
  }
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
  s_service_channels(c, &l, now);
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
