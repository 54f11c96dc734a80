#include "conn/packet.h"

#include <cstdlib>
#include <cstring>

#include "conn/conn.h"
#include "conn/dispatch.h"
#include "conn/kex.h"
#include "conn/ssh_proto.h"
#include "crypto/adapter.h"
#include "crypto/chacha_impl.h"
#include "crypto/poly1305_impl.h"
#include "crypto/secure.h"
#include "crypto/sha256.h"

// The largest tag (HMAC-SHA-256) is reserved for every packet.
enum { TAG_LEN_MAX = 32, HEADER_LEN = 5, BLOCK_NONE = 8 };

// Letters of the key derivation, client-to-server first.
static const uint8_t IV_LETTER[2] = {'A', 'B'};
static const uint8_t KEY_LETTER[2] = {'C', 'D'};
static const uint8_t MAC_LETTER[2] = {'E', 'F'};

// ------------------------------------------------------ the MAC functions

static void s_hmac256(const uint8_t *key, uint32_t seq, const uint8_t *p, uint64_t n,
                      uint8_t *out) {
  uint8_t sb[4];
  put_u32be(sb, seq);
  qm_hmac256_ctx h;
  qm_hmac256_init(&h, key, 32);
  qm_hmac256_update(&h, sb, 4);
  qm_hmac256_update(&h, p, n);
  qm_hmac256_final(&h, out);
  qm_wipe(&h, sizeof h);
}

// Computes the tag of the n bytes at p and compares it with the one at `tag`.
static int s_mac_ok(const dir_state *d, uint32_t seq, const uint8_t *p, uint64_t n,
                    const uint8_t *tag) {
  uint8_t mac[TAG_LEN_MAX];
  d->mac->tag(d->mac_key, seq, p, n, mac);
  int ok = qm_ct_eq(mac, tag, d->mac->tag_len);
  qm_wipe(mac, sizeof mac);
  return ok;
}

// ------------------------------------------- chacha20-poly1305@openssh.com

static void s_chacha_nonce(uint8_t nonce[8], uint32_t seq) {
  memset(nonce, 0, 4);
  put_u32be(nonce + 4, seq);
}

static void s_poly_key(const dir_state *d, const uint8_t nonce[8], uint8_t pk[32]) {
  uint8_t zero[32] = {0};
  qm_chacha20_djb(pk, zero, 32, d->main_key, nonce, 0);
}

// Bytes 0 to 31 are the main key (payload and Poly1305 key), 32 to 63 the length key.
static void s_chacha_init(dir_state *d, const uint8_t *key, const uint8_t *) {
  memcpy(d->main_key, key, 32);
  memcpy(d->len_key, key + 32, 32);
}

static int s_chacha_read_len(dir_state *d, uint32_t seq, uint8_t *in, uint64_t have, uint64_t *,
                             uint32_t *len) {
  if (have < 4)
    return 0;
  uint8_t nonce[8], plain[4];
  s_chacha_nonce(nonce, seq);
  qm_chacha20_djb(plain, in, 4, d->len_key, nonce, 0);
  *len = get_u32be(plain);
  return 1;
}

static void s_chacha_seal(dir_state *d, uint32_t seq, uint8_t *pkt, uint64_t t) {
  uint8_t nonce[8], pk[32];
  s_chacha_nonce(nonce, seq);
  qm_chacha20_djb(pkt, pkt, 4, d->len_key, nonce, 0);
  qm_chacha20(pkt + 4, pkt + 4, t - 4, d->main_key, nonce, 1);
  s_poly_key(d, nonce, pk);
  qm_poly1305_auth(pkt + t, pkt, t, pk);
  qm_wipe(pk, sizeof pk);
}

static int s_chacha_open(dir_state *d, uint32_t seq, uint8_t *pkt, uint32_t len) {
  uint8_t nonce[8], pk[32], mac[16];
  s_chacha_nonce(nonce, seq);
  s_poly_key(d, nonce, pk);
  qm_poly1305_auth(mac, pkt, 4 + (uint64_t)len, pk);
  qm_wipe(pk, sizeof pk);
  int ok = qm_ct_eq(mac, pkt + 4 + len, sizeof mac);
  if (ok) {
    qm_chacha20_djb(pkt, pkt, 4, d->len_key, nonce, 0);
    qm_chacha20(pkt + 4, pkt + 4, len, d->main_key, nonce, 1);
  }
  return ok;
}

// ------------------------------------------------------------- AES-GCM

// The length is the additional data, in the clear.
static int s_plain_read_len(dir_state *, uint32_t, uint8_t *in, uint64_t have, uint64_t *,
                            uint32_t *len) {
  if (have < 4)
    return 0;
  *len = get_u32be(in);
  return 1;
}

static void s_gcm128_init(dir_state *d, const uint8_t *key, const uint8_t *iv) {
  qm_gcm_init(&d->gcm, key, 128, iv);
}
static void s_gcm256_init(dir_state *d, const uint8_t *key, const uint8_t *iv) {
  qm_gcm_init(&d->gcm, key, 256, iv);
}

static void s_gcm_seal(dir_state *d, uint32_t, uint8_t *pkt, uint64_t t) {
  qm_gcm_seal(&d->gcm, pkt, 4, pkt + 4, t - 4, pkt + t);
}

static int s_gcm_open(dir_state *d, uint32_t, uint8_t *pkt, uint32_t len) {
  return qm_gcm_open(&d->gcm, pkt, 4, pkt + 4, len, pkt + 4 + len) == 0;
}

// ------------------------------------------------- AES-CTR with a MAC

static void s_ctr128_init(dir_state *d, const uint8_t *key, const uint8_t *iv) {
  qm_aesctr_init(&d->ctr, key, 128, iv);
}
static void s_ctr256_init(dir_state *d, const uint8_t *key, const uint8_t *iv) {
  qm_aesctr_init(&d->ctr, key, 256, iv);
}

// Without etm the length lies in the first cipher block: decrypted once,
// however many reads it takes for the rest of the packet to arrive.
static int s_ctr_read_len(dir_state *d, uint32_t seq, uint8_t *in, uint64_t have,
                          uint64_t *head_done, uint32_t *len) {
  if (d->mac->etm)
    return s_plain_read_len(d, seq, in, have, head_done, len);
  if (have < 16)
    return 0;
  if (*head_done == 0) {
    qm_aesctr_xor(&d->ctr, in, 16);
    *head_done = 16;
  }
  *len = get_u32be(in);
  return 1;
}

static void s_ctr_seal(dir_state *d, uint32_t seq, uint8_t *pkt, uint64_t t) {
  if (d->mac->etm) {
    qm_aesctr_xor(&d->ctr, pkt + 4, t - 4);
    d->mac->tag(d->mac_key, seq, pkt, t, pkt + t);
  } else {
    d->mac->tag(d->mac_key, seq, pkt, t, pkt + t);
    qm_aesctr_xor(&d->ctr, pkt, t);
  }
}

static int s_ctr_open(dir_state *d, uint32_t seq, uint8_t *pkt, uint32_t len) {
  if (d->mac->etm) {
    int ok = s_mac_ok(d, seq, pkt, 4 + (uint64_t)len, pkt + 4 + len);
    if (ok)
      qm_aesctr_xor(&d->ctr, pkt + 4, len);
    return ok;
  }
  // The first 16 bytes were decrypted while the length was read.
  qm_aesctr_xor(&d->ctr, pkt + 16, (uint64_t)len - 12);
  return s_mac_ok(d, seq, pkt, 4 + (uint64_t)len, pkt + 4 + len);
}

// ------------------------------------------------------------ the tables

const cipher_alg CIPHER_ALGS[] = {
    {"chacha20-poly1305@openssh.com", CIPHER_CHACHA, 0, 64, 8, 16, s_chacha_init, s_chacha_read_len,
     s_chacha_seal, s_chacha_open},
    {"aes256-gcm@openssh.com", CIPHER_AES256_GCM, 12, 32, 16, 16, s_gcm256_init, s_plain_read_len,
     s_gcm_seal, s_gcm_open},
    {"aes128-gcm@openssh.com", CIPHER_AES128_GCM, 12, 16, 16, 16, s_gcm128_init, s_plain_read_len,
     s_gcm_seal, s_gcm_open},
    {"aes256-ctr", CIPHER_AES256_CTR, 16, 32, 16, 0, s_ctr256_init, s_ctr_read_len, s_ctr_seal,
     s_ctr_open},
    {"aes128-ctr", CIPHER_AES128_CTR, 16, 16, 16, 0, s_ctr128_init, s_ctr_read_len, s_ctr_seal,
     s_ctr_open},
};
const int CIPHER_ALG_COUNT = (int)(sizeof CIPHER_ALGS / sizeof CIPHER_ALGS[0]);

const mac_alg MAC_ALGS[] = {
    {"hmac-sha2-256-etm@openssh.com", MAC_HMAC256_ETM, 32, 32, 1, s_hmac256},
    {"hmac-sha2-256", MAC_HMAC256, 32, 32, 0, s_hmac256},
};
const int MAC_ALG_COUNT = (int)(sizeof MAC_ALGS / sizeof MAC_ALGS[0]);

const cipher_alg *cipher_alg_by_id(int32_t id) {
  for (int i = 0; i < CIPHER_ALG_COUNT; i++)
    if (CIPHER_ALGS[i].id == id)
      return &CIPHER_ALGS[i];
  return nullptr;
}

const mac_alg *mac_alg_by_id(int32_t id) {
  for (int i = 0; i < MAC_ALG_COUNT; i++)
    if (MAC_ALGS[i].id == id)
      return &MAC_ALGS[i];
  return nullptr;
}

// ---------------------------------------------------- one direction's state

void setup_dir(conn *c, dir_state *dir, int index) {
  memset(dir, 0, sizeof *dir);
  dir->cipher = cipher_alg_by_id(c->cipher[index]);
  dir->mac = mac_alg_by_id(c->mac[index]);
#ifdef QUELMO_FUZZ_STANDINS
  // Fuzz builds only: keep packets unprotected so inputs reach what follows.
  dir->cipher = nullptr;
  dir->mac = nullptr;
#endif
  if (dir->cipher) {
    uint8_t iv[16], key[64];
    derive(c, IV_LETTER[index], iv, dir->cipher->iv_len);
    derive(c, KEY_LETTER[index], key, dir->cipher->key_len);
    dir->cipher->init(dir, key, iv);
    qm_wipe(iv, sizeof iv);
    qm_wipe(key, sizeof key);
  }
  if (dir->mac) {
    derive(c, MAC_LETTER[index], dir->mac_key, dir->mac->key_len);
  }
}

static uint64_t s_block(const dir_state *d) {
  return d->cipher ? d->cipher->block : (uint64_t)BLOCK_NONE;
}

// 1 when the length field lies outside the alignment (AEAD modes and etm).
static int s_len_outside(const dir_state *d) {
  return (d->cipher && d->cipher->tag_len != 0) || (d->mac && d->mac->etm);
}

static uint64_t s_tag_len(const dir_state *d) {
  if (!d->cipher)
    return 0;
  if (d->cipher->tag_len != 0)
    return d->cipher->tag_len;
  return d->mac ? d->mac->tag_len : 0;
}

void send_raw_packet(conn *c, const uint8_t *payload, uint64_t n) {
  dir_state *d = &c->tx;
  uint64_t b = s_block(d);
  uint64_t x = s_len_outside(d) ? 0 : 4;
  uint64_t p = b - ((n + x + 1) % b);
  if (p < 4)
    p += b;
  uint64_t room = n + p + HEADER_LEN + TAG_LEN_MAX;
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
  uint64_t t = n + p + HEADER_LEN;
  if (d->cipher) {
    qm_random(pkt + HEADER_LEN + n, p);
    d->cipher->seal(d, c->out_seq, pkt, t);
  }
  c->out.len += t + s_tag_len(d);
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
  int got = d->cipher ? d->cipher->read_len(d, s, c->in.data, c->in.len, &c->rx_head_done, len)
                      : s_plain_read_len(d, s, c->in.data, c->in.len, &c->rx_head_done, len);
  *tag = s_tag_len(d);
  return got;
}

// Verifies and decrypts the whole packet of length `len` in place.
static int s_open(conn *c, uint32_t s, uint32_t len) {
  dir_state *d = &c->rx;
  if (!d->cipher || d->cipher->open(d, s, c->in.data, len))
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
