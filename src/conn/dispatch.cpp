/*
 * Takes one verified payload through three gates: the dropping of a wrong key-exchange guess, the
 * admission rules of the exchange, and routing by message number to the transport handlers or the
 * layers above. The number byte is stripped first, so handlers get a reader placed at the first
 * field; only recv_kexinit gets the whole payload as well, because the exchange hash covers that
 * byte. A result of -1 tells the caller that the connection has ended.
 */
#include "conn/dispatch.h"

#include <cstdio>
#include <cstring>

#include "buf/wbuf.h"
#include "conn/auth.h"
#include "conn/channel.h"
#include "conn/conn.h"
#include "conn/kex.h"
#include "conn/ssh_proto.h"
#include "plat/plat.h"

static int s_refuse(conn *c, uint32_t reason, const char *text) {
  conn_disconnect(c, reason, text);
  return -1;
}

void send_unimplemented(conn *c, uint32_t s) {
  wbuf w;
  wb_init(&w, 16);
  wb_u8(&w, SSH_MSG_UNIMPLEMENTED);
  wb_u32(&w, s);
  send_payload(c, &w);
  wb_free(&w);
}

// The admission rules of the key exchange; 0 admitted, -1 refused. KEXINIT,
// NEWKEYS and 30 pass on: their handlers check the order once they have read
// what they need.
static int s_admit(conn *c, uint8_t m) {
  switch (conn_admit(c, CONN_IN, m)) {
  case CONN_REFUSE_STRICT:
    return s_refuse(c, SSH_DISCONNECT_PROTOCOL_ERROR,
                    "strict KEX: unexpected message during initial key exchange");
  case CONN_REFUSE_BEFORE_KEXINIT:
    return s_refuse(c, SSH_DISCONNECT_PROTOCOL_ERROR, "message before KEXINIT");
  case CONN_REFUSE_DURING_KEX:
    return s_refuse(c, SSH_DISCONNECT_PROTOCOL_ERROR, "non-transport message during key exchange");
  default: return 0;
  }
}

static int s_service_request(conn *c, rbuf *r) {
  char name[64];
  // A repeated request before login sets service_ok again and gets a second SERVICE_ACCEPT; after
  // login it ends the connection.
  if (rb_cstr(r, name, sizeof name) != 0 || strcmp(name, "ssh-userauth") != 0 || c->authenticated)
    return s_refuse(c, SSH_DISCONNECT_SERVICE_NOT_AVAILABLE, "service not available");
  c->service_ok = 1;
  wbuf w;
  wb_init(&w, 64);
  wb_u8(&w, SSH_MSG_SERVICE_ACCEPT);
  wb_cstr(&w, "ssh-userauth");
  send_payload(c, &w);
  wb_free(&w);
  return c->closed ? -1 : 0;
}

static int s_transport(conn *c, uint8_t m, const uint8_t *payload, uint64_t n, uint32_t s,
                       rbuf *r) {
  switch (m) {
  case SSH_MSG_DISCONNECT:
    // The client has already left, so closed is set directly and no DISCONNECT goes back.
    snprintf(c->close_reason, sizeof c->close_reason, "%s", "client disconnected");
    c->closed = 1;
    return -1;
  case SSH_MSG_KEXINIT: return recv_kexinit(c, payload, n, s);
  case SSH_MSG_NEWKEYS: return recv_newkeys(c);
  case SSH_MSG_KEX_ECDH_INIT: return handle_kex_init(c, r);
  default:
    if (ssh_msg_is_kex_method(m))
      return s_refuse(c, SSH_DISCONNECT_PROTOCOL_ERROR, "unexpected KEX message");
    return 0;  // IGNORE, UNIMPLEMENTED, DEBUG
  }
}

static int s_layers(conn *c, uint8_t m, uint32_t s, rbuf *r) {
  if (m == SSH_MSG_SERVICE_REQUEST)
    return s_service_request(c, r);
  if (ssh_msg_is_userauth(m)) {
    if (!c->service_ok)
      return s_refuse(c, SSH_DISCONNECT_PROTOCOL_ERROR, "userauth before service request");
    if (m != SSH_MSG_USERAUTH_REQUEST)
      return s_refuse(c, SSH_DISCONNECT_PROTOCOL_ERROR, "unexpected userauth message");
    return handle_userauth(c, r);
  }
  if (ssh_msg_is_connection(m)) {
    if (!c->authenticated)
      return s_refuse(c, SSH_DISCONNECT_PROTOCOL_ERROR,
                      "connection protocol before authentication");
    // Rights the host took away end the connection here too, so nothing is
    // served between the change and the next housekeeping tick.
    if (auth_rights_hold(c) != 0)
      return -1;
    handle_channel_msg(c, m, r);
    // The channel handler's result is not used here; the closed flag tells whether it ended the
    // connection.
    return c->closed ? -1 : 0;
  }
  // A number that belongs to no layer does not end the connection: the client is told which packet
  // was not understood and may go on.
  send_unimplemented(c, s);
  return c->closed ? -1 : 0;
}

int dispatch(conn *c, const uint8_t *payload, uint64_t n, uint32_t s) {
  if (n == 0)
    return s_refuse(c, SSH_DISCONNECT_PROTOCOL_ERROR, "empty packet");
  uint8_t m = payload[0];
  rbuf r;
  rb_init(&r, payload + 1, n - 1);
  if (conn_is_activity(c, payload, n))
    c->last_activity_ms = plat_now_ms();
  // This must come before admission and routing: a guessed 30 would otherwise reach
  // handle_kex_init and be read as a value of the negotiated method. Other messages leave the flag
  // set.
  if (c->skip_guess && ssh_msg_is_kex_method(m)) {
    c->skip_guess = 0;
    return 0;
  }
  if (s_admit(c, m) != 0)
    return -1;
  if (ssh_msg_is_kex_safe(m))
    return s_transport(c, m, payload, n, s, &r);
  return s_layers(c, m, s, &r);
}
