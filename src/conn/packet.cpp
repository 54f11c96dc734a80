#include "conn/packet.h"

#include <cstdlib>
#include <cstring>

#include "conn/conn.h"
#include "conn/dispatch.h"
#include "conn/kex.h"
#include "conn/ssh_proto.h"
#include "crypto/adapter.h"
#include "crypto/secure.h"
#include "crypto/sha256.h"

// Poly1305 and HMAC-SHA-256 tags; the largest is reserved for every packet.
enum { TAG_LEN_AEAD = 16, TAG_LEN_HMAC = 32, HEADER_LEN = 5 };

// Letters of the key derivation, client-to-server first.
static const uint8_t IV_LETTER[2] = {'A', 'B'};
static const uint8_t KEY_LETTER[2] = {'C', 'D'};
static const uint8_t MAC_LETTER[2] = {'E', 'F'};

void setup_dir(conn *c, dir_state *dir, int index) {
  memset(dir, 0, sizeof *dir);
  dir->cipher_id = c->cipher[index];
  dir->mac_id = c->mac[index];
#ifdef QUELMO_FUZZ_STANDINS
  // Fuzz builds only: keep packets unprotected so inputs reach what follows.
  dir->cipher_id = CIPHER_NONE;
  dir->mac_id = MAC_NONE;
#endif
  uint8_t iv[16], key[64], mkey[32];
  derive(c, IV_LETTER[index], iv, sizeof iv);
  derive(c, KEY_LETTER[index], key, sizeof key);
  switch (dir->cipher_id) {
  case CIPHER_CHACHA:
    memcpy(dir->main_key, key, 32);
    memcpy(dir->len_key, key + 32, 32);
    break;
  case CIPHER_AES128_GCM: qm_gcm_init(&dir->gcm, key, 128, iv); break;
  case CIPHER_AES256_GCM: qm_gcm_init(&dir->gcm, key, 256, iv); break;
  case CIPHER_AES128_CTR: qm_aesctr_init(&dir->ctr, key, 128, iv); break;
  case CIPHER_AES256_CTR: qm_aesctr_init(&dir->ctr, key, 256, iv); break;
  default: break;
  }
  if (dir->mac_id != MAC_NONE) {
    derive(c, MAC_LETTER[index], mkey, sizeof mkey);
    memcpy(dir->mac_key, mkey, 32);
  }
  qm_wipe(iv, sizeof iv);
  qm_wipe(key, sizeof key);
  qm_wipe(mkey, sizeof mkey);
}

static int s_is_aead(int32_t id) {
  return id >= CIPHER_CHACHA && id <= CIPHER_AES256_GCM;
}
static int s_is_ctr(int32_t id) {
  return id == CIPHER_AES128_CTR || id == CIPHER_AES256_CTR;
}
static uint64_t s_block(const dir_state *d) {
  return d->cipher_id >= CIPHER_AES128_GCM ? 16 : 8;
}

// 1 when the length field lies outside the alignment (AEAD modes and etm).
static int s_len_outside(const dir_state *d) {
  return s_is_aead(d->cipher_id) || d->mac_id == MAC_HMAC256_ETM;
}

static uint64_t s_tag_len(const dir_state *d) {
  if (s_is_aead(d->cipher_id))
    return TAG_LEN_AEAD;
  if (s_is_ctr(d->cipher_id))
    return TAG_LEN_HMAC;
  return 0;
}

static void s_chacha_nonce(uint8_t nonce[8], uint32_t seq) {
  memset(nonce, 0, 4);
  put_u32be(nonce + 4, seq);
}

static void s_poly_key(const dir_state *d, const uint8_t nonce[8], uint8_t pk[32]) {
  uint8_t zero[32] = {0};
  qm_chacha20_djb(pk, zero, 32, d->main_key, nonce, 0);
}

static void s_hmac(const dir_state *d, uint32_t seq, const uint8_t *p, uint64_t n,
                   uint8_t out[32]) {
  uint8_t sb[4];
  put_u32be(sb, seq);
  qm_hmac256_ctx h;
  qm_hmac256_init(&h, d->mac_key, 32);
  qm_hmac256_update(&h, sb, 4);
  qm_hmac256_update(&h, p, n);
  qm_hmac256_final(&h, out);
  qm_wipe(&h, sizeof h);
}

// Encrypts and tags the T bytes at pkt under `d`; returns the tag length.
static uint64_t s_protect(dir_state *d, uint32_t seq, uint8_t *pkt, uint64_t t) {
  switch (d->cipher_id) {
  case CIPHER_CHACHA: {
    uint8_t nonce[8], pk[32];
    s_chacha_nonce(nonce, seq);
    qm_chacha20_djb(pkt, pkt, 4, d->len_key, nonce, 0);
    qm_chacha20_djb(pkt + 4, pkt + 4, t - 4, d->main_key, nonce, 1);
    s_poly_key(d, nonce, pk);
    qm_poly1305(pkt + t, pkt, t, pk);
    qm_wipe(pk, sizeof pk);
    return TAG_LEN_AEAD;
  }
  case CIPHER_AES128_GCM:
  case CIPHER_AES256_GCM:
    qm_gcm_seal(&d->gcm, pkt, 4, pkt + 4, t - 4, pkt + t);
    return TAG_LEN_AEAD;
  case CIPHER_AES128_CTR:
  case CIPHER_AES256_CTR:
    if (d->mac_id == MAC_HMAC256_ETM) {
      qm_aesctr_xor(&d->ctr, pkt + 4, t - 4);
      s_hmac(d, seq, pkt, t, pkt + t);
    } else {
      s_hmac(d, seq, pkt, t, pkt + t);
      qm_aesctr_xor(&d->ctr, pkt, t);
    }
    return TAG_LEN_HMAC;
  default: return 0;
  }
}

void send_raw_packet(conn *c, const uint8_t *payload, uint64_t n) {
  dir_state *d = &c->tx;
  uint64_t b = s_block(d);
  uint64_t x = s_len_outside(d) ? 0 : 4;
  uint64_t p = b - ((n + x + 1) % b);
  if (p < 4)
    p += b;
  uint64_t room = n + p + HEADER_LEN + TAG_LEN_HMAC;
  int over = room > c->out.limit || c->out.len > c->out.limit - room;
  if (wb_reserve(&c->out, room) != 0) {
    conn_fail(c, over ? "send queue full" : "out of memory");
    return;
  }
  uint8_t *pkt = c->out.data + c->out.len;
  // Cleared first, so padding never shows old buffer bytes even if the
  // random source fails.
  memset(pkt, 0, room);
  put_u32be(pkt, (uint32_t)(n + p + 1));
  pkt[4] = (uint8_t)p;
  if (n)
    memcpy(pkt + HEADER_LEN, payload, n);
  if (d->cipher_id != CIPHER_NONE)
    qm_random(pkt + HEADER_LEN + n, p);
  uint64_t t = n + p + HEADER_LEN;
  uint64_t tag = s_protect(d, c->out_seq, pkt, t);
  c->out.len += t + tag;
  c->out_seq++;
  c->bytes_since_kex += t;
}

void send_payload(conn *c, const wbuf *w) {
  if (w->failed || w->len == 0) {
    conn_fail(c, "message could not be built (out of memory)");
    return;
  }
  if (conn_admit(c, CONN_OUT, w->data[0]) == CONN_HOLD) {
    uint64_t need = 4 + w->len;
    int over = need > c->deferred.limit || c->deferred.len > c->deferred.limit - need;
    wb_u32(&c->deferred, (uint32_t)w->len);
    wb_put(&c->deferred, w->data, w->len);
    if (c->deferred.failed)
      conn_fail(c, over ? "output held during key exchange over its limit" : "out of memory");
    return;
  }
  send_raw_packet(c, w->data, w->len);
}

// The packet length and tag length of the packet at the front of `in`, or 0
// when more bytes are needed to learn them.
static int s_learn_length(conn *c, uint32_t s, uint32_t *len, uint64_t *tag) {
  dir_state *d = &c->rx;
  uint8_t *in = c->in.data;
  uint64_t have = c->in.len;
  if (s_is_ctr(d->cipher_id) && d->mac_id == MAC_HMAC256) {
    if (have < 16)
      return 0;
    if (c->rx_head_done == 0) {
      qm_aesctr_xor(&d->ctr, in, 16);
      c->rx_head_done = 16;
    }
  } else if (have < 4) {
    return 0;
  }
  if (d->cipher_id == CIPHER_CHACHA) {
    uint8_t nonce[8], plain[4];
    s_chacha_nonce(nonce, s);
    qm_chacha20_djb(plain, in, 4, d->len_key, nonce, 0);
    *len = get_u32be(plain);
  } else {
    *len = get_u32be(in);
  }
  *tag = s_tag_len(d);
  return 1;
}

// Verifies and decrypts the whole packet of length `len` in place.
static int s_open(conn *c, uint32_t s, uint32_t len) {
  dir_state *d = &c->rx;
  uint8_t *pkt = c->in.data;
  uint8_t mac[32];
  int ok = 1;
  switch (d->cipher_id) {
  case CIPHER_AES128_GCM:
  case CIPHER_AES256_GCM:
    ok = qm_gcm_open(&d->gcm, pkt, 4, pkt + 4, len, pkt + 4 + len) == 0;
    break;
  case CIPHER_CHACHA: {
    uint8_t nonce[8], pk[32];
    s_chacha_nonce(nonce, s);
    s_poly_key(d, nonce, pk);
    qm_poly1305(mac, pkt, 4 + (uint64_t)len, pk);
    qm_wipe(pk, sizeof pk);
    ok = qm_ct_eq(mac, pkt + 4 + len, TAG_LEN_AEAD);
    if (ok) {
      qm_chacha20_djb(pkt, pkt, 4, d->len_key, nonce, 0);
      qm_chacha20_djb(pkt + 4, pkt + 4, len, d->main_key, nonce, 1);
    }
    break;
  }
  case CIPHER_AES128_CTR:
  case CIPHER_AES256_CTR:
    if (d->mac_id == MAC_HMAC256_ETM) {
      s_hmac(d, s, pkt, 4 + (uint64_t)len, mac);
      ok = qm_ct_eq(mac, pkt + 4 + len, TAG_LEN_HMAC);
      if (ok)
        qm_aesctr_xor(&d->ctr, pkt + 4, len);
    } else {
      qm_aesctr_xor(&d->ctr, pkt + 16, (uint64_t)len - 12);
      s_hmac(d, s, pkt, 4 + (uint64_t)len, mac);
      ok = qm_ct_eq(mac, pkt + 4 + len, TAG_LEN_HMAC);
    }
    break;
  default: break;
  }
  if (ok)
    return 0;
  conn_disconnect(c, SSH_DISCONNECT_MAC_ERROR, "MAC error");
  return -1;
}

// One packet: its length, checked for bounds and alignment; once it is whole,
// verified and decrypted; its padding and sequence number checked; its payload
// copied out and dispatched. 1 dispatched, 0 more bytes needed, -1 connection
// ended.
static int s_read_one(conn *c) {
  uint32_t s = c->in_seq;
  uint32_t len;
  uint64_t tag;
  if (!s_learn_length(c, s, &len, &tag))
    return 0;
  if (len < 5 || len > PKT_MAX_LEN) {
    conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "bad packet length");
    return -1;
  }
  uint64_t b = s_block(&c->rx);
  uint64_t aligned = s_len_outside(&c->rx) ? len : (uint64_t)len + 4;
  if (aligned % b != 0) {
    conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR,
                    "packet length not a multiple of the block size");
    return -1;
  }
  uint64_t whole = 4 + (uint64_t)len + tag;
  if (c->in.len < whole)
    return 0;
  if (s_open(c, s, len) != 0)
    return -1;
  c->rx_head_done = 0;
  uint8_t pad = c->in.data[4];
  if (pad < 4 || pad >= len) {
    conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "bad padding length");
    return -1;
  }
  c->in_seq = s + 1;
  if (c->kex_count == 0 && c->in_seq == 0 && c->strict) {
    conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "sequence wrapped during initial KEX");
    return -1;
  }
  c->bytes_since_kex += 4 + (uint64_t)len;
  uint64_t n = (uint64_t)len - pad - 1;
  uint8_t *payload = (uint8_t *)malloc(n ? n : 1);
  if (!payload) {
    conn_fail(c, "out of memory");
    return -1;
  }
  if (n)
    memcpy(payload, c->in.data + HEADER_LEN, n);
  wb_consume(&c->in, whole);
  int r = dispatch(c, payload, n, s);
  qm_wipe(payload, n ? n : 1);
  free(payload);
  if (r < 0 || c->closed)
    return -1;
  return 1;
}

int conn_read_packets(conn *c) {
  // A failed attempt's answer still waiting holds every later packet back.
  while (!c->closed && !c->auth_answer_at_ms) {
    int r = s_read_one(c);
    if (r <= 0)
      return r;
  }
  return c->closed ? -1 : 0;
}
