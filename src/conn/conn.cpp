/*
 * Creates, feeds, closes and frees one client connection. Received bytes enter through conn_feed,
 * which gathers them in `in`, skips lines until the client's identification line is accepted, and
 * from then on passes the buffer to conn_read_packets. conn_admit judges a message number purely
 * from the key exchange flags and changes nothing. conn_disconnect and conn_fail only mark the
 * connection closed; channels, buffers and the record itself stay until conn_free, so callers test
 * `closed` after calls that may end it.
 */
#include "conn/conn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conn/kex.h"
#include "conn/ssh_proto.h"
#include "crypto/secure.h"
#include "plat/plat.h"
#include "state/log.h"

// Both are exclusive bounds: a line may have 255 bytes before its LF, and 32 lines are skipped
// before the 33rd ends the connection.
enum { VERSION_LINE_MAX = 256, PRE_LINES_MAX = 32 };

const char CONN_IDENT_LINE[] = CONN_SERVER_VERSION "\r\n";
// Leaves out the literal's terminating NUL, which must not go on the wire.
const uint64_t CONN_IDENT_LEN = sizeof CONN_IDENT_LINE - 1;

conn *conn_new(int fd, const char *peer, const uint8_t *peer_addr) {
  // Its own pages: a record the size of this would otherwise stay resident
  // in the connection thread's malloc arena after the thread has gone.
  conn *c = (conn *)plat_block_new(sizeof(conn));
  if (!c)
    return nullptr;
  c->fd = fd;
  c->slot = -1;
  snprintf(c->peer, sizeof c->peer, "%s", peer ? peer : "?");
  if (peer_addr)
    memcpy(c->peer_addr, peer_addr, 16);
  wb_init(&c->in, CONN_IN_LIMIT);
  wb_init(&c->out, CONN_OUT_LIMIT);
  wb_init(&c->peer_kexinit, CONN_KEXINIT_LIMIT);
  wb_init(&c->own_kexinit, CONN_KEXINIT_LIMIT);
  wb_init(&c->shared_k, CONN_SHARED_K_LIMIT);
  wb_init(&c->deferred, CONN_DEFERRED_LIMIT);
  c->started_ms = plat_now_ms();
  c->last_activity_ms = c->started_ms;
  // Set once here; releasing or reopening a slot clears the rest of it but keeps this pointer,
  // which the host's handle calls use to reach the connection.
  for (int i = 0; i < CHAN_SLOTS; i++)
    c->chans[i].conn = c;
  return c;
}

int conn_start(conn *c) {
  wb_put(&c->out, CONN_IDENT_LINE, CONN_IDENT_LEN);
  return 0;
}

int conn_is_activity(const conn *c, const uint8_t *payload, uint64_t n) {
  if (n == 0)
    return 0;
  switch (payload[0]) {
  case SSH_MSG_USERAUTH_REQUEST: return !c->authenticated;
  case SSH_MSG_CHANNEL_OPEN:
  case SSH_MSG_CHANNEL_DATA:
  case SSH_MSG_CHANNEL_EXTENDED_DATA: return 1;
  case SSH_MSG_CHANNEL_REQUEST: {
    rbuf r;
    rb_init(&r, payload + 1, n - 1);
    (void)rb_u32(&r);
    uint64_t len = 0;
    const uint8_t *type = rb_str(&r, &len);
    if (r.failed)
      return 0;
    // The type is compared by length and bytes because an SSH string carries no terminator.
    return (len == 4 && memcmp(type, "exec", 4) == 0) ||
           (len == 9 && memcmp(type, "subsystem", 9) == 0);
  }
  default: return 0;
  }
}

const char *conn_user_text(const conn *c) {
  return c->user[0] ? c->user : "-";
}

static int s_admit_in(const conn *c, uint8_t m) {
  switch (m) {
  case SSH_MSG_KEXINIT: return c->kexinit_recv ? CONN_REFUSE_ORDER : CONN_PASS;
  case SSH_MSG_KEX_ECDH_INIT:
    return c->kexinit_recv && !c->reply_sent ? CONN_PASS : CONN_REFUSE_ORDER;
  case SSH_MSG_NEWKEYS: return c->newkeys_sent && !c->newkeys_recv ? CONN_PASS : CONN_REFUSE_ORDER;
  default: break;
  }
  int kex_safe = ssh_msg_is_kex_safe(m);
  if (c->kex_count == 0) {
    if (c->strict)
      return ssh_msg_is_kex(m) ? CONN_PASS : CONN_REFUSE_STRICT;
    if (!c->kexinit_recv && !kex_safe)
      return CONN_REFUSE_BEFORE_KEXINIT;
  }
  // From the client's KEXINIT until its NEWKEYS, in later exchanges as well as the first.
  if (c->kexinit_recv && !c->newkeys_recv && !kex_safe)
    return CONN_REFUSE_DURING_KEX;
  return CONN_PASS;
}

int conn_admit(const conn *c, int dir, uint8_t msg) {
  if (dir == CONN_IN)
    return s_admit_in(c, msg);
  // Outbound messages are never refused, only held between our KEXINIT and our NEWKEYS.
  return c->kexinit_sent && !c->newkeys_sent && !ssh_msg_is_kex_safe(msg) ? CONN_HOLD : CONN_PASS;
}

void conn_disconnect(conn *c, uint32_t reason, const char *text) {
  // The first disconnect wins: a later one neither sends a second message nor replaces the reason.
  if (c->closed)
    return;
  if (c->version_seen) {
    wbuf w;
    wb_init(&w, 1024);
    wb_u8(&w, SSH_MSG_DISCONNECT);
    wb_u32(&w, reason);
    wb_cstr(&w, text);
    wb_cstr(&w, "");
    if (!w.failed)
      send_raw_packet(c, w.data, w.len);
    wb_free(&w);
  }
  snprintf(c->close_reason, sizeof c->close_reason, "%s", text);
  slog("disconnect %s user=%s reason=%d: %s", c->peer, conn_user_text(c), (int)reason, text);
  c->closed = 1;
}

void conn_fail(conn *c, const char *why) {
  if (!c->close_reason[0])
    snprintf(c->close_reason, sizeof c->close_reason, "%s", why);
  c->closed = 1;
}

void conn_free(conn *c) {
  if (!c)
    return;
  // Channels go first, while the record is whole: releasing one runs the host's close callback and
  // kills a running child.
  for (int i = 0; i < CHAN_SLOTS; i++)
    chan_release(c, &c->chans[i]);
  wb_free(&c->in);
  wb_free(&c->out);
  wb_free(&c->peer_kexinit);
  wb_free(&c->own_kexinit);
  wb_free(&c->shared_k);
  wb_free(&c->deferred);
  // Comes after the buffers are freed, since it clears the pointers wb_free needs.
  qm_wipe(c, sizeof *c);
  plat_block_free(c, sizeof *c);
}

// The client's identification line, once the first LF of `in` is known.
static int s_accept_version(conn *c, uint64_t line_len) {
  const uint8_t *p = c->in.data;
  uint64_t n = line_len;
  if (n > 0 && p[n - 1] == '\r')
    n--;
  int prefix_ok =
      (n >= 8 && memcmp(p, "SSH-2.0-", 8) == 0) || (n >= 9 && memcmp(p, "SSH-1.99-", 9) == 0);
  if (!prefix_ok || memchr(p, 0, n) != nullptr) {
    // Set before the disconnect, which sends its message only once a version has been seen.
    c->version_seen = 1;
    conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_VERSION_NOT_SUPPORTED, "only SSH-2.0 is supported");
    return -1;
  }
  memcpy(c->client_version, p, n);
  c->client_version[n] = 0;
  // Runs after the copy, as p points into this buffer. It removes CR and LF too: for
  // "SSH-2.0-x\r\n" line_len is 10, n is 9 and 11 bytes go.
  wb_consume(&c->in, line_len + 1);
  c->version_seen = 1;
  if (!c->kexinit_sent)
    send_kexinit(c);
  return c->closed ? -1 : 0;
}

// Reads lines until the identification line: 0 done or more bytes needed
// (version_seen tells which), -1 connection ended.
static int s_version_exchange(conn *c) {
  while (!c->version_seen && c->in.len > 0) {
    const uint8_t *p = c->in.data;
    const uint8_t *lf = (const uint8_t *)memchr(p, '\n', c->in.len);
    if (!lf) {
      // Without an LF, 255 buffered bytes still wait for more; 256 cannot become a valid line.
      if (c->in.len < VERSION_LINE_MAX)
        return 0;
      conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "version line too long");
      return -1;
    }
    uint64_t len = (uint64_t)(lf - p);
    if (len >= VERSION_LINE_MAX) {
      conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "version line too long");
      return -1;
    }
    if (len >= 4 && memcmp(p, "SSH-", 4) == 0)
      return s_accept_version(c, len);
    if (c->pre_lines++ == PRE_LINES_MAX) {
      conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "too many lines before version");
      return -1;
    }
    wb_consume(&c->in, len + 1);
  }
  return 0;
}

int conn_feed(conn *c, const uint8_t *bytes, uint64_t n) {
  if (c->closed)
    return -1;
  wb_put(&c->in, bytes, n);
  if (c->in.failed) {
    conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "input buffer overflow");
    return -1;
  }
  if (s_version_exchange(c) < 0)
    return -1;
  if (!c->version_seen)
    return 0;
  // Packet bytes that arrived together with the identification line are still in `in` and are
  // handled in this same call.
  return conn_read_packets(c);
}
