#include "conn/dispatch.h"

#include <cstdio>
#include <cstring>

#include "buf/wbuf.h"
#include "conn/auth.h"
#include "conn/channel.h"
#include "conn/conn.h"
#include "conn/kex.h"
#include "plat/plat.h"

static int s_refuse(conn *c, uint32_t reason, const char *text) {
  conn_disconnect(c, reason, text);
  return -1;
}

static void s_unimplemented(conn *c, uint32_t s) {
  wbuf w;
  wb_init(&w, 16);
  wb_u8(&w, 3);
  wb_u32(&w, s);
  send_payload(c, &w);
  wb_free(&w);
}

// The admission rules of the key exchange; 0 admitted, -1 refused.
static int s_admit(conn *c, uint8_t m) {
  int transport = pkt_is_transport(m);
  if (c->kex_count == 0) {
    if (c->strict) {
      if (m == 20 || m == 21 || (m >= 30 && m <= 49))
        return 0;
      return s_refuse(c, 2, "strict KEX: unexpected message during initial key exchange");
    }
    if (!c->kexinit_recv && !transport)
      return s_refuse(c, 2, "message before KEXINIT");
  }
  if (c->kexinit_recv && !c->newkeys_recv && !transport)
    return s_refuse(c, 2, "non-transport message during key exchange");
  return 0;
}

static int s_service_request(conn *c, rbuf *r) {
  char name[64];
  if (rb_cstr(r, name, sizeof name) != 0 || strcmp(name, "ssh-userauth") != 0 || c->authenticated)
    return s_refuse(c, 7, "service not available");
  c->service_ok = 1;
  wbuf w;
  wb_init(&w, 64);
  wb_u8(&w, 6);
  wb_cstr(&w, "ssh-userauth");
  send_payload(c, &w);
  wb_free(&w);
  return c->closed ? -1 : 0;
}

static int s_transport(conn *c, uint8_t m, const uint8_t *payload, uint64_t n, uint32_t s,
                       rbuf *r) {
  switch (m) {
  case 1:
    snprintf(c->close_reason, sizeof c->close_reason, "%s", "client disconnected");
    c->closed = 1;
    return -1;
  case 20: return recv_kexinit(c, payload, n, s);
  case 21: return recv_newkeys(c);
  case 30: return handle_kex_init(c, r);
  default:
    if (m >= 31)
      return s_refuse(c, 2, "unexpected KEX message");
    return 0;  // IGNORE, UNIMPLEMENTED, DEBUG
  }
}

static int s_layers(conn *c, uint8_t m, uint32_t s, rbuf *r) {
  if (m == 5)
    return s_service_request(c, r);
  if (m >= 50 && m <= 79) {
    if (!c->service_ok)
      return s_refuse(c, 2, "userauth before service request");
    if (m != 50)
      return s_refuse(c, 2, "unexpected userauth message");
    return handle_userauth(c, r);
  }
  if (m >= 80 && m <= 127) {
    if (!c->authenticated)
      return s_refuse(c, 2, "connection protocol before authentication");
    handle_channel_msg(c, m, r);
    return c->closed ? -1 : 0;
  }
  s_unimplemented(c, s);
  return c->closed ? -1 : 0;
}

int dispatch(conn *c, const uint8_t *payload, uint64_t n, uint32_t s) {
  if (n == 0)
    return s_refuse(c, 2, "empty packet");
  uint8_t m = payload[0];
  rbuf r;
  rb_init(&r, payload + 1, n - 1);
  c->last_activity_ms = plat_now_ms();
  if (c->skip_guess && m >= 30 && m <= 49) {
    c->skip_guess = 0;
    return 0;
  }
  if (s_admit(c, m) != 0)
    return -1;
  if (pkt_is_transport(m))
    return s_transport(c, m, payload, n, s, &r);
  return s_layers(c, m, s, &r);
}
