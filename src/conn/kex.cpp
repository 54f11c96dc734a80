/*
 * Runs the server side of the SSH key exchange, from the two KEXINIT messages to the derivation of
 * keys. recv_kexinit keeps the client's proposal, answers with ours unless it is already out, and
 * settles the algorithms. handle_kex_init then runs the negotiated method, hashes and signs the
 * exchange, and switches the outbound keys; recv_newkeys switches the inbound ones and ends the
 * exchange. The steps pass their state through conn: both KEXINIT payloads feed the exchange hash,
 * and shared_k, exch_hash and session_id feed derive.
 */
#include "conn/kex.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buf/namelist.h"
#include "conn/conn.h"
#include "conn/ssh_proto.h"
#include "crypto/adapter.h"
#include "crypto/bn.h"
#include "crypto/mlkem.h"
#include "crypto/secure.h"
#include "crypto/sha256.h"
#include "crypto/sntrup761.h"
#include "keys/pubkey.h"
#include "plat/plat.h"
#include "state/log.h"
#include "state/state.h"

// The leading comma lets this be appended directly to the finished list of method names.
static const char STRICT_MARKER[] = ",kex-strict-s-v00@openssh.com";

// RFC 3526 MODP groups 14 (2048 bits) and 16 (4096 bits); generator 2.
const char GROUP14_HEX[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF";
const char GROUP16_HEX[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D7"
    "88719A10BDBA5B2699C327186AF4E23C1A946834B6150BDA2583E9CA2AD44CE8"
    "DBBBC2DB04DE8EF92E8EFC141FBECAA6287C59474E6BC05D99B2964FA090C3A2"
    "233BA186515BE7ED1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA9"
    "93B4EA988D8FDDC186FFB7DC90A6C08F4DF435C934063199FFFFFFFFFFFFFFFF";

enum {
  NL_MAX = 4096,
  NAME_SIZE = 128,
  // Our own name-lists, the strict marker included, fit with room to spare.
  LIST_SIZE = 512,
  // The largest hybrid reply: a KEM ciphertext and an X25519 value.
  HYBRID_REPLY_MAX =
      ((int)QM_MLKEM768_CT_LEN > (int)QM_SNTRUP761_CT_LEN ? (int)QM_MLKEM768_CT_LEN
                                                          : (int)QM_SNTRUP761_CT_LEN) +
      32
};

// The hashes of the methods, as qm_hash_init takes them.
enum { HASH_SHA256 = 0, HASH_SHA512 = 1 };

static const char RANDOM_FAILED[] = "random source failed";

// ------------------------------------------------------------ the tables

// The post-quantum half of a hybrid method. Q_C is the KEM's public key
// followed by an X25519 value, Q_S its ciphertext followed by ours.
struct kex_kem {
  // The client's value must be pk_len + 32 bytes long, and our reply is ct_len + 32.
  uint64_t pk_len, ct_len;
  int (*check)(const uint8_t *pk);  // nullptr: every key of the right length is usable
  // Writes ct_len bytes of ciphertext and a 32-byte shared secret; a nonzero result is reported to
  // the client as a failed random source.
  int (*encaps)(uint8_t *ct, uint8_t *ss, const uint8_t *pk);
  const char *bad_value;  // disconnect text for a Q_C of the wrong shape
  const char *bad_key;    // and for a key `check` refuses
};

// The hex text must hold at least 2 * len digits, and len may not exceed the 512-byte buffer in
// s_kex_dh.
struct dh_group {
  const char *hex;
  uint64_t len;  // bytes of the prime
};

struct kex_method;
// Reads the client's value from r and appends three encoded results: K to c->shared_k, the
// client's value to cval and ours to sval. They are hashed exactly as appended, so each method
// chooses string or mpint encoding here. Returns 0, or -1 once the connection has been ended.
typedef int (*kex_exchange_fn)(conn *c, const kex_method *m, rbuf *r, wbuf *cval, wbuf *sval);

// One row per key-exchange name, in the order the server prefers them.
// Two names of one method share an id; the log names the first row of an id.
struct kex_method {
  const char *name;
  int32_t id;
  // Serves both the exchange hash and the key derivation, and for hybrid methods also the
  // combining of the two secrets.
  int32_t hash;
  kex_exchange_fn exchange;
  const char *log_name;  // nullptr: the name
  const kex_kem *kem;
  const dh_group *group;
};

// One row per host-key algorithm, offered only when its key is loaded. The
// same three are the signature algorithms user authentication accepts.
struct hostkey_alg {
  const char *name;
  int rsa;
};

static int s_kex_curve25519(conn *c, const kex_method *m, rbuf *r, wbuf *cval, wbuf *sval);
static int s_kex_hybrid(conn *c, const kex_method *m, rbuf *r, wbuf *cval, wbuf *sval);
static int s_kex_dh(conn *c, const kex_method *m, rbuf *r, wbuf *cval, wbuf *sval);

static const kex_kem MLKEM768 = {QM_MLKEM768_EK_LEN,
                                 QM_MLKEM768_CT_LEN,
                                 qm_mlkem768_check_ek,
                                 qm_mlkem768_encaps,
                                 "bad mlkem768x25519 public key",
                                 "bad ML-KEM-768 encapsulation key"};
static const kex_kem SNTRUP761 = {QM_SNTRUP761_PK_LEN,
                                  QM_SNTRUP761_CT_LEN,
                                  nullptr,
                                  qm_sntrup761_encaps,
                                  "bad sntrup761x25519 public key",
                                  nullptr};
static const dh_group GROUP14 = {GROUP14_HEX, 256};
static const dh_group GROUP16 = {GROUP16_HEX, 512};

// The offered list, the lookup by name and the later lookup by id all read this table. After
// negotiation only the id is kept, so rows sharing an id must agree in hash, exchange function and
// parameters: s_method returns the first of them.
static const kex_method KEX_METHODS[] = {
    {"mlkem768x25519-sha256", KEX_MLKEM768_X25519, HASH_SHA256, s_kex_hybrid, nullptr, &MLKEM768,
     nullptr},
    {"sntrup761x25519-sha512", KEX_SNTRUP761_X25519, HASH_SHA512, s_kex_hybrid, nullptr, &SNTRUP761,
     nullptr},
    {"sntrup761x25519-sha512@openssh.com", KEX_SNTRUP761_X25519_OPENSSH, HASH_SHA512, s_kex_hybrid,
     nullptr, &SNTRUP761, nullptr},
    {"curve25519-sha256", KEX_CURVE25519, HASH_SHA256, s_kex_curve25519, nullptr, nullptr, nullptr},
    {"curve25519-sha256@libssh.org", KEX_CURVE25519, HASH_SHA256, s_kex_curve25519, nullptr,
     nullptr, nullptr},
    {"diffie-hellman-group16-sha512", KEX_DH_GROUP16, HASH_SHA512, s_kex_dh, "dh-group16-sha512",
     nullptr, &GROUP16},
    {"diffie-hellman-group14-sha256", KEX_DH_GROUP14, HASH_SHA256, s_kex_dh, "dh-group14-sha256",
     nullptr, &GROUP14},
};
static const int KEX_METHOD_COUNT = (int)(sizeof KEX_METHODS / sizeof KEX_METHODS[0]);

static const hostkey_alg HOSTKEY_ALGS[] = {
    {"ssh-ed25519", 0},
    {"rsa-sha2-512", 1},
    {"rsa-sha2-256", 1},
};
static const int HOSTKEY_ALG_COUNT = (int)(sizeof HOSTKEY_ALGS / sizeof HOSTKEY_ALGS[0]);

// The first row of a method id. Before a method is negotiated the id is 0,
// which reads as curve25519 (SHA-256), as the derivation always has.
static const kex_method *s_method(int32_t id) {
  for (int i = 0; i < KEX_METHOD_COUNT; i++)
    if (KEX_METHODS[i].id == id)
      return &KEX_METHODS[i];
  // The fallback recurses one level at most: a miss on KEX_CURVE25519 itself gives null instead of
  // another call, which cannot happen while the table has that row.
  return id == KEX_CURVE25519 ? nullptr : s_method(KEX_CURVE25519);
}

// Appends the names of the rows `want` keeps to `out`, comma-separated.
template <typename Row>
static void s_join(const Row *rows, int count, char *out, uint64_t size,
                   int (*want)(const Row *) = nullptr) {
  uint64_t len = 0;
  out[0] = 0;
  for (int i = 0; i < count; i++) {
    if (want && !want(&rows[i]))
      continue;
    // A nonzero len doubles as the sign that a comma is due, so skipped rows leave no stray
    // separators. A name that does not fit ends the list.
    int n = snprintf(out + len, size - len, "%s%s", len ? "," : "", rows[i].name);
    if (n < 0 || (uint64_t)n >= size - len)
      return;
    len += (uint64_t)n;
  }
}

template <typename Row>
static const Row *s_find(const Row *rows, int count, const char *name) {
  for (int i = 0; i < count; i++)
    if (strcmp(rows[i].name, name) == 0)
      return &rows[i];
  return nullptr;
}

// ---------------------------------------------------------------- KEXINIT

static int s_hostkey_loaded(const hostkey_alg *a) {
  // Without an RSA key the offered list is just "ssh-ed25519"; with one it is
  // "ssh-ed25519,rsa-sha2-512,rsa-sha2-256".
  return !a->rsa || G.has_rsa;
}

static void s_hostkey_list(char *out, uint64_t size) {
  s_join(HOSTKEY_ALGS, HOSTKEY_ALG_COUNT, out, size, s_hostkey_loaded);
}

// Without the strict marker, which only the first KEXINIT carries.
static void s_kex_list(char *out, uint64_t size) {
  s_join(KEX_METHODS, KEX_METHOD_COUNT, out, size);
}

static void s_cipher_list(char *out, uint64_t size) {
  s_join(CIPHER_ALGS, CIPHER_ALG_COUNT, out, size);
}

static void s_mac_list(char *out, uint64_t size) {
  s_join(MAC_ALGS, MAC_ALG_COUNT, out, size);
}

// Builds our proposal, keeps a copy for the exchange hash and sends it. It serves both as the
// answer to a client's KEXINIT and as the start of a rekey by the tick. Failure shows only in
// c->closed, since nothing is returned.
void send_kexinit(conn *c) {
  char kex[LIST_SIZE], hostkeys[LIST_SIZE], ciphers[LIST_SIZE], macs[LIST_SIZE];
  s_kex_list(kex, sizeof kex);
  // The seven method names with their commas take 186 characters and the marker 29, so 215 of the
  // 512 bytes are used.
  if (c->kex_count == 0)
    snprintf(kex + strlen(kex), sizeof kex - strlen(kex), "%s", STRICT_MARKER);
  s_hostkey_list(hostkeys, sizeof hostkeys);
  s_cipher_list(ciphers, sizeof ciphers);
  s_mac_list(macs, sizeof macs);
  uint8_t cookie[16];
  if (qm_random(cookie, sizeof cookie) != 0) {
    conn_disconnect(c, SSH_DISCONNECT_KEY_EXCHANGE_FAILED, RANDOM_FAILED);
    return;
  }
  wbuf w;
  wb_init(&w, 4096);
  wb_u8(&w, SSH_MSG_KEXINIT);
  wb_put(&w, cookie, sizeof cookie);
  wb_cstr(&w, kex);
  wb_cstr(&w, hostkeys);
  // Ciphers, MACs and compression are each listed twice, first for client to server and then for
  // server to client; we offer the same choice both ways.
  wb_cstr(&w, ciphers);
  wb_cstr(&w, ciphers);
  wb_cstr(&w, macs);
  wb_cstr(&w, macs);
  wb_cstr(&w, "none");
  wb_cstr(&w, "none");
  // No languages are offered, no guessed packet follows, and the reserved word is zero.
  wb_cstr(&w, "");
  wb_cstr(&w, "");
  wb_u8(&w, 0);
  wb_u32(&w, 0);
  // The exchange hash needs these exact bytes, random cookie included, so they cannot be rebuilt
  // later.
  wb_reset(&c->own_kexinit);
  wb_put(&c->own_kexinit, w.data, w.len);
  if (w.failed || c->own_kexinit.failed) {
    conn_fail(c, "out of memory building KEXINIT");
  } else {
    send_raw_packet(c, w.data, w.len);
  }
  wb_free(&w);
  // kexinit_recv is deliberately not touched: recv_kexinit has set it before calling here, while
  // in a rekey started by the tick it is still 0. Clearing it would make conn_admit refuse the
  // client's next message, 30.
  c->kexinit_sent = 1;
  c->newkeys_sent = 0;
  c->newkeys_recv = 0;
  c->reply_sent = 0;
}

// The ten name-lists of a client KEXINIT, in wire order.
enum {
  // Each client-to-server list comes directly before its server-to-client twin, so s_negotiate_dir
  // can address them as L_CIPHER_CS + i, with i 0 for inbound and 1 for outbound.
  L_KEX,
  L_HOSTKEY,
  L_CIPHER_CS,
  L_CIPHER_SC,
  L_MAC_CS,
  L_MAC_SC,
  L_COMP_CS,
  L_COMP_SC,
  // The two language lists at the end have no names here: they are parsed, to reach the fields
  // behind them, but not used.
  L_COUNT = 10
};

// Filled and used within one recv_kexinit call. The lists are always read with their lengths, not
// as C strings.
struct kexinit_lists {
  const uint8_t *p[L_COUNT];
  uint64_t n[L_COUNT];
  int follows;
};

// Splits the payload into its lists; -1 when it is cut short or a list is longer than NL_MAX. n
// must be at least 1, which dispatch ensures, since n - 1 would wrap at zero.
static int s_parse_kexinit(const uint8_t *p, uint64_t n, kexinit_lists *out) {
  rbuf r;
  rb_init(&r, p + 1, n - 1);
  // Steps over the client's cookie, which matters only to the hash of the whole payload.
  rb_raw(&r, 16);
  for (int i = 0; i < L_COUNT; i++) {
    uint64_t len = 0;
    out->p[i] = rb_str(&r, &len);
    out->n[i] = len;
    if (r.failed || len > NL_MAX)
      return -1;
  }
  out->follows = rb_bool(&r);
  rb_u32(&r);
  return r.failed ? -1 : 0;
}

// 1 when the first element of the client's list is not the first element
// of `ours` (a comma-separated list as we send it).
static int s_first_differs(const uint8_t *list, uint64_t n, const char *ours) {
  uint64_t len = 0;
  while (len < n && list[len] != ',')
    len++;
  // The cut cannot create a false match, because the names compared here are all far shorter than
  // 127 characters.
  if (len > NAME_SIZE - 1)
    len = NAME_SIZE - 1;
  const char *comma = strchr(ours, ',');
  uint64_t our_len = comma ? (uint64_t)(comma - ours) : strlen(ours);
  // Comparing the lengths first keeps memcmp inside both names and makes an empty client list
  // count as different. For example, a client that starts with "curve25519-sha256" (17 characters)
  // differs from our "mlkem768x25519-sha256" (21) without a byte being compared.
  return len != our_len || memcmp(list, ours, len) != 0;
}

// Picks cipher, MAC and compression of direction i.
static int s_negotiate_dir(conn *c, const kexinit_lists *l, int i) {
  char name[NAME_SIZE], ours[LIST_SIZE];
  s_cipher_list(ours, sizeof ours);
  const cipher_alg *ca = nullptr;
  if (nl_pick(l->p[L_CIPHER_CS + i], l->n[L_CIPHER_CS + i], ours, name, sizeof name) == 0)
    ca = s_find(CIPHER_ALGS, CIPHER_ALG_COUNT, name);
  if (!ca) {
    conn_disconnect(c, SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "no common cipher");
    return -1;
  }
  c->cipher[i] = ca->id;
  // Clears what an earlier exchange may have left, so a rekey to an AEAD cipher does not keep the
  // old MAC.
  c->mac[i] = MAC_NONE;
  // An AEAD cipher's own tag makes the MAC lists irrelevant for its direction.
  if (ca->tag_len == 0) {
    s_mac_list(ours, sizeof ours);
    const mac_alg *ma = nullptr;
    if (nl_pick(l->p[L_MAC_CS + i], l->n[L_MAC_CS + i], ours, name, sizeof name) == 0)
      ma = s_find(MAC_ALGS, MAC_ALG_COUNT, name);
    if (!ma) {
      conn_disconnect(c, SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "no common MAC");
      return -1;
    }
    c->mac[i] = ma->id;
  }
  // Compression has one possible outcome, so "none" may stand anywhere in the client's list.
  if (!nl_contains(l->p[L_COMP_CS + i], l->n[L_COMP_CS + i], "none")) {
    conn_disconnect(c, SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "no common compression (only none)");
    return -1;
  }
  return 0;
}

// Settles method, host-key algorithm and both directions, storing each choice in c as it goes. The
// first list without a common entry ends the connection with its own text and returns -1.
static int s_negotiate(conn *c, const kexinit_lists *l) {
  char name[NAME_SIZE], kex[LIST_SIZE];
  s_kex_list(kex, sizeof kex);
  const kex_method *m = nullptr;
  if (nl_pick(l->p[L_KEX], l->n[L_KEX], kex, name, sizeof name) == 0)
    m = s_find(KEX_METHODS, KEX_METHOD_COUNT, name);
  if (!m) {
    conn_disconnect(c, SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "no common kex algorithm");
    return -1;
  }
  c->kex_alg = m->id;
  char hostkeys[LIST_SIZE];
  s_hostkey_list(hostkeys, sizeof hostkeys);
  // RFC 4253 section 7: a guess is right only when both sides prefer the
  // same method and host-key algorithm; a method merely negotiated from
  // further down the lists is a wrong guess, and the client resends.
  c->skip_guess = l->follows && (s_first_differs(l->p[L_KEX], l->n[L_KEX], kex) ||
                                 s_first_differs(l->p[L_HOSTKEY], l->n[L_HOSTKEY], hostkeys));
  // The name goes straight into the connection: handle_kex_init later uses it to select the host
  // key and passes it on to the signing.
  if (nl_pick(l->p[L_HOSTKEY], l->n[L_HOSTKEY], hostkeys, c->hostkey_alg, sizeof c->hostkey_alg) !=
      0) {
    conn_disconnect(c, SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "no common host key algorithm");
    return -1;
  }
  for (int i = 0; i < 2; i++)
    if (s_negotiate_dir(c, l, i) != 0)
      return -1;
  return 0;
}

// A token bucket for re-keys the client starts: 1 allows this one and takes a token, 0 refuses it.
// Enough traffic since the last exchange allows it without touching the bucket. The caller passes
// the time in, which lets the refill be checked without waiting.
int kex_client_rekey_allow_at(conn *c, uint64_t now) {
  if (c->bytes_since_kex >= CONN_REKEY_FREE_BYTES)
    return 1;
  if (c->rekey_tokens_ms == 0) {
    c->rekey_tokens = CONN_REKEY_BURST;
    c->rekey_tokens_ms = now;
  } else if (now > c->rekey_tokens_ms) {
    // Reached only when now is past the stamp, so the unsigned difference cannot wrap.
    uint64_t earned = (now - c->rekey_tokens_ms) / CONN_REKEY_REFILL_MS;
    if (earned > 0) {
      // The sum is made in 64 bits and capped before narrowing, so a very long pause cannot
      // overflow the 32-bit count.
      uint64_t t = (uint64_t)c->rekey_tokens + earned;
      c->rekey_tokens = (int32_t)(t < (uint64_t)CONN_REKEY_BURST ? t : (uint64_t)CONN_REKEY_BURST);
      // Moving the stamp by whole periods, not to now, keeps the started period. With no tokens
      // and a stamp of 50000, a call at 75000 earns 2 and moves the stamp to 70000; the remaining
      // 5000 ms count towards the next token.
      c->rekey_tokens_ms += earned * CONN_REKEY_REFILL_MS;
    }
  }
  if (c->rekey_tokens <= 0)
    return 0;
  c->rekey_tokens--;
  return 1;
}

// Handles the client's KEXINIT in any exchange; s is the packet's inbound sequence number. All
// refusals that depend on timing or login come before our answer is built, so a refused re-key
// costs no signature. Returns 0 once everything is negotiated, or -1 when the connection has
// ended.
int recv_kexinit(conn *c, const uint8_t *p, uint64_t n, uint32_t s) {
  kexinit_lists l;
  if (s_parse_kexinit(p, n, &l) != 0) {
    conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "bad KEXINIT");
    return -1;
  }
  if (conn_admit(c, CONN_IN, SSH_MSG_KEXINIT) != CONN_PASS) {
    conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "duplicate KEXINIT");
    return -1;
  }
  // A re-key the client starts costs us a host-key signature (192 ms for
  // RSA-4096) for a few milliseconds of its time: none before login, and
  // after it no faster than a real client ever asks.
  if (c->kex_count >= 1 && !c->kexinit_sent) {
    if (!c->authenticated) {
      conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "key re-exchange before authentication");
      return -1;
    }
    if (!kex_client_rekey_allow_at(c, plat_now_ms())) {
      conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "key re-exchanges too frequent");
      return -1;
    }
  }
  if (c->kex_count == 0) {
    c->strict = nl_contains(l.p[L_KEX], l.n[L_KEX], "kex-strict-c-v00@openssh.com");
    c->ext_info = nl_contains(l.p[L_KEX], l.n[L_KEX], "ext-info-c");
    // Only the very first inbound packet has number 0. An IGNORE sent ahead would give this
    // KEXINIT number 1, which strict mode does not accept.
    if (c->strict && s != 0) {
      conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR,
                      "strict KEX: KEXINIT was not the first packet");
      return -1;
    }
  }
  wb_reset(&c->peer_kexinit);
  // The message number byte is kept too, as the exchange hash covers the whole payload.
  wb_put(&c->peer_kexinit, p, n);
  c->kexinit_recv = 1;
  if (!c->kexinit_sent)
    send_kexinit(c);
  // send_kexinit returns nothing, so a failed random source or lack of memory is noticed here,
  // before negotiation could go on with a dead connection.
  if (c->closed)
    return -1;
  return s_negotiate(c, &l);
}

// ------------------------------------------------------ ephemeral exchange

static const uint8_t ZERO32[32] = {0};

// Draws an X25519 secret and computes our public value and the shared
// secret; -1 after a disconnect.
static int s_x25519(conn *c, const uint8_t *their_pub, uint8_t our_pub[32], uint8_t shared[32]) {
  // The secret exists only inside this call and is wiped on both ways out. their_pub must hold 32
  // bytes; both callers have checked the length.
  uint8_t secret[32];
  if (qm_random(secret, sizeof secret) != 0) {
    qm_wipe(secret, sizeof secret);
    conn_disconnect(c, SSH_DISCONNECT_KEY_EXCHANGE_FAILED, RANDOM_FAILED);
    return -1;
  }
#ifdef QUELMO_FUZZ_STANDINS
  // Fuzz builds only: a cheap stand-in for the scalar multiplications.
  for (int i = 0; i < 32; i++) {
    our_pub[i] = secret[i];
    shared[i] = (uint8_t)(secret[i] ^ their_pub[i]);
  }
#else
  qm_x25519_public(our_pub, secret);
  qm_x25519(shared, secret, their_pub);
#endif
  qm_wipe(secret, sizeof secret);
  // Certain public values of low order force an all-zero result whatever our secret is, which
  // would make the shared secret predictable. The comparison takes constant time because it reads
  // a secret.
  if (qm_ct_eq(shared, ZERO32, 32)) {
    qm_wipe(shared, 32);
    conn_disconnect(c, SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "curve25519 shared secret is zero");
    return -1;
  }
  return 0;
}

static int s_kex_curve25519(conn *c, const kex_method *, rbuf *r, wbuf *cval, wbuf *sval) {
  uint64_t qlen = 0;
  const uint8_t *q = rb_str(r, &qlen);
  // Exactly one 32-byte string is accepted; anything behind it is refused as well.
  if (r->failed || qlen != 32 || rb_left(r) != 0) {
    conn_disconnect(c, SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "bad curve25519 public key");
    return -1;
  }
  uint8_t qs[32], k[32];
  if (s_x25519(c, q, qs, k) != 0)
    return -1;
  // K is an mpint in this method, unlike the hybrid ones, while both public values are strings. A
  // different encoding would change the hash and break the client's signature check.
  wb_mpint(&c->shared_k, k, 32);
  wb_str(cval, q, 32);
  wb_str(sval, qs, 32);
  qm_wipe(k, sizeof k);
  return 0;
}

// Both hybrid methods: the KEM's encapsulation to the client's key and an
// X25519 exchange; K = HASH(kem ss || x25519 ss), put into the exchange as a
// string (not an mpint); every secret is wiped.
static int s_kex_hybrid(conn *c, const kex_method *m, rbuf *r, wbuf *cval, wbuf *sval) {
  const kex_kem *kem = m->kem;
  uint64_t vlen = 0;
  const uint8_t *v = rb_str(r, &vlen);
  // The length is checked before the key is looked at. For ML-KEM-768 the value is 1184 + 32 =
  // 1216 bytes.
  if (r->failed || vlen != kem->pk_len + 32 || rb_left(r) != 0) {
    conn_disconnect(c, SSH_DISCONNECT_KEY_EXCHANGE_FAILED, kem->bad_value);
    return -1;
  }
  if (kem->check && kem->check(v) != 0) {
    conn_disconnect(c, SSH_DISCONNECT_KEY_EXCHANGE_FAILED, kem->bad_key);
    return -1;
  }
  uint8_t reply[HYBRID_REPLY_MAX], xk[32], ss[32];
  uint64_t reply_len = kem->ct_len + 32;
  // Our X25519 value goes directly to its place behind the ciphertext, which encaps then writes at
  // the front of the same buffer.
  if (s_x25519(c, v + kem->pk_len, reply + kem->ct_len, xk) != 0)
    return -1;
  if (kem->encaps(reply, ss, v) != 0) {
    qm_wipe(xk, sizeof xk);
    conn_disconnect(c, SSH_DISCONNECT_KEY_EXCHANGE_FAILED, RANDOM_FAILED);
    return -1;
  }
  // Large enough for SHA-512; with SHA-256 only the first 32 bytes are filled and used.
  uint8_t k[64];
  qm_hash_ctx h;
  qm_hash_init(&h, m->hash);
  // The order matters: the client hashes the KEM secret first too, and swapping them would give it
  // another K.
  qm_hash_update(&h, ss, sizeof ss);
  qm_hash_update(&h, xk, sizeof xk);
  qm_hash_final(&h, k);
  wb_str(&c->shared_k, k, qm_hash_len(m->hash));
  wb_str(cval, v, vlen);
  wb_str(sval, reply, reply_len);
  qm_wipe(&h, sizeof h);
  qm_wipe(ss, sizeof ss);
  qm_wipe(xk, sizeof xk);
  qm_wipe(k, sizeof k);
  return 0;
}

static int s_hex_nibble(char ch) {
  if (ch >= '0' && ch <= '9')
    return ch - '0';
  if (ch >= 'A' && ch <= 'F')
    return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f')
    return ch - 'a' + 10;
  // Other characters count as 0 without an error, which suffices because the input is one of the
  // constant primes above.
  return 0;
}

static void s_hex_to_bytes(const char *hex, uint8_t *out, uint64_t n) {
  // Two digits make one byte, high half first: "C9" gives 12 * 16 + 9 = 201.
  for (uint64_t i = 0; i < n; i++)
    out[i] = (uint8_t)(s_hex_nibble(hex[2 * i]) << 4 | s_hex_nibble(hex[2 * i + 1]));
}

// The four numbers of one Diffie-Hellman exchange, in one heap block.
struct dh_work {
  qm_bn p, e, x, r;
};

// Wipes and frees everything an exchange held. The sizes are those of the arrays in s_kex_dh,
// since the pointers no longer carry them, and the wipe of w must precede its release.
static void s_dh_release(dh_work *w, uint8_t *xb, uint8_t *buf) {
  qm_wipe(xb, 64);
  qm_wipe(buf, 512);
  qm_wipe(w, sizeof *w);
  plat_block_free(w, sizeof *w);
}

// Common failure exit, returning -1 so that callers can return its result directly. A null text
// stands for lack of memory, which ends the connection without a DISCONNECT.
static int s_dh_fail(conn *c, dh_work *w, uint8_t *xb, uint8_t *buf, const char *text) {
  s_dh_release(w, xb, buf);
  if (text) {
    conn_disconnect(c, SSH_DISCONNECT_KEY_EXCHANGE_FAILED, text);
  } else {
    conn_fail(c, "out of memory in DH exponentiation");
  }
  return -1;
}

// Classic Diffie-Hellman with generator 2: checks the client's e, draws x, sends 2^x mod p and
// keeps e^x mod p as K. From the allocation on, each exit must pass through s_dh_release, directly
// or by s_dh_fail. The field r serves in turn as scratch for the range check, as base and as
// result.
static int s_kex_dh(conn *c, const kex_method *m, rbuf *r, wbuf *cval, wbuf *sval) {
  uint64_t plen = m->group->len;
  uint8_t xb[64] = {0}, buf[512];
  dh_work *w = (dh_work *)plat_block_new(sizeof *w);
  if (!w) {
    conn_fail(c, "out of memory");
    return -1;
  }
  s_hex_to_bytes(m->group->hex, buf, plen);
  qm_bn_from_bytes(&w->p, buf, plen);
  uint64_t elen = 0;
  const uint8_t *e = rb_mpint(r, &elen);
  if (r->failed || rb_left(r) != 0 || elen > plen || qm_bn_from_bytes(&w->e, e, elen) != 0)
    return s_dh_fail(c, w, xb, buf, "bad DH public value");
  w->r = w->p;
  qm_bn_sub_u32(&w->r, 1);
  int below_pm1 = qm_bn_cmp(&w->e, &w->r) < 0;
  qm_bn_set_u32(&w->r, 1);
  // Only 1 < e < p - 1 is accepted. The values 0, 1 and p - 1 would confine K to 0, 1 or p - 1,
  // whatever x is.
  if (!below_pm1 || qm_bn_cmp(&w->e, &w->r) <= 0)
    return s_dh_fail(c, w, xb, buf, "DH public value out of range");
  if (qm_random(xb, sizeof xb) != 0)
    return s_dh_fail(c, w, xb, buf, RANDOM_FAILED);
  // Clears the top bit and sets the one below it, so the first byte lies between 0x40 and 0x7f:
  // 0xff becomes 0x7f and 0x00 becomes 0x40. The exponent can therefore never be zero.
  xb[0] = (uint8_t)((xb[0] & 0x3f) | 0x40);
  // 64 bytes make 16 words of 32 bits.
  qm_bn_load_secret(&w->x, xb, sizeof xb, (int32_t)(sizeof xb / 4));  // secret: fixed width
  qm_bn_set_u32(&w->r, 2);
#ifdef QUELMO_FUZZ_STANDINS
  // Fuzz builds only: the values pass through instead of two exponentiations.
  qm_bn_to_bytes(&w->r, buf, plen);
  wb_mpint(sval, buf, plen);
  w->r = w->e;
#else
  if (qm_bn_modexp(&w->r, &w->r, &w->x, &w->p) != 0)
    return s_dh_fail(c, w, xb, buf, nullptr);
  qm_bn_to_bytes(&w->r, buf, plen);
  wb_mpint(sval, buf, plen);
  if (qm_bn_modexp(&w->r, &w->e, &w->x, &w->p) != 0)
    return s_dh_fail(c, w, xb, buf, nullptr);
#endif
  // The buffer that held our public value now receives K, so the release below has to wipe it.
  qm_bn_to_bytes(&w->r, buf, plen);
  wb_mpint(&c->shared_k, buf, plen);
  wb_mpint(cval, e, elen);
  s_dh_release(w, xb, buf);
  return 0;
}

static int32_t s_hash_alg(const conn *c) {
  return s_method(c->kex_alg)->hash;
}

// Hashes a string in its wire form, a 4-byte big-endian length and then the bytes: three bytes are
// preceded by 00 00 00 03.
static void s_hash_str(qm_hash_ctx *h, const void *p, uint64_t n) {
  uint8_t len[4];
  put_u32be(len, (uint32_t)n);
  qm_hash_update(h, len, 4);
  qm_hash_update(h, p, n);
}

// Hashes everything both sides have seen, in the fixed order the client uses as well; one byte of
// difference makes the host-key signature fail there. It must run after the method has filled
// shared_k, and before signing and derivation, which read exch_hash.
static void s_exchange_hash(conn *c, const keyrec *hk, const wbuf *cval, const wbuf *sval) {
  qm_hash_ctx h;
  int32_t alg = s_hash_alg(c);
  qm_hash_init(&h, alg);
  s_hash_str(&h, c->client_version, strlen(c->client_version));
  // The terminating zero is not part of the line, hence 18 bytes for this text.
  s_hash_str(&h, CONN_SERVER_VERSION, sizeof CONN_SERVER_VERSION - 1);
  s_hash_str(&h, c->peer_kexinit.data, c->peer_kexinit.len);
  s_hash_str(&h, c->own_kexinit.data, c->own_kexinit.len);
  s_hash_str(&h, hk->blob, hk->blob_len);
  // These three already carry their own length fields from the method, so they go in without
  // another.
  qm_hash_update(&h, cval->data, cval->len);
  qm_hash_update(&h, sval->data, sval->len);
  qm_hash_update(&h, c->shared_k.data, c->shared_k.len);
  qm_hash_final(&h, c->exch_hash);
  c->exch_hash_len = qm_hash_len(alg);
  qm_wipe(&h, sizeof h);
}

static void s_send_ext_info(conn *c) {
  char sig_algs[LIST_SIZE];
  // All three names are listed even when no RSA host key is loaded, because this concerns the keys
  // users log in with.
  s_join(HOSTKEY_ALGS, HOSTKEY_ALG_COUNT, sig_algs, sizeof sig_algs);
  wbuf w;
  wb_init(&w, 256);
  wb_u8(&w, SSH_MSG_EXT_INFO);
  wb_u32(&w, 1);
  wb_cstr(&w, "server-sig-algs");
  wb_cstr(&w, sig_algs);
  // Without memory the extension is simply left out; the exchange does not depend on it.
  if (!w.failed)
    send_raw_packet(c, w.data, w.len);
  wb_free(&w);
}

// Sends the messages held back during the exchange, in the order they were queued. Each is stored
// as a 4-byte big-endian length and its payload, so 00 00 00 05 is followed by five bytes. The new
// outbound keys must be in place already.
static void s_flush_deferred(conn *c) {
  const uint8_t *p = c->deferred.data;
  uint64_t left = c->deferred.len, pos = 0;
  while (left - pos >= 4) {
    uint64_t len = get_u32be(p + pos);
    pos += 4;
    // A record that claims more than is left ends the loop, so nothing is read past the buffer.
    if (len > left - pos)
      break;
    send_raw_packet(c, p + pos, len);
    pos += len;
  }
  wb_reset(&c->deferred);
}

// The reply (KEX_ECDH_REPLY or KEXDH_REPLY), NEWKEYS, the switch of outbound keys, EXT_INFO and the held output.
static void s_reply_and_switch(conn *c, const keyrec *hk, const wbuf *sval, const wbuf *sig) {
  wbuf w;
  wb_init(&w, 16384);
  wb_u8(&w, SSH_MSG_KEX_ECDH_REPLY);
  wb_str(&w, hk->blob, hk->blob_len);
  wb_put(&w, sval->data, sval->len);
  wb_str(&w, sig->data, sig->len);
  if (w.failed) {
    conn_fail(c, "out of memory building the KEX reply");
  } else {
    send_raw_packet(c, w.data, w.len);
  }
  wb_free(&w);
  c->reply_sent = 1;
  static const uint8_t NEWKEYS = SSH_MSG_NEWKEYS;
  send_raw_packet(c, &NEWKEYS, 1);
  setup_dir(c, &c->tx_next, 1);
  // Inbound keys are only prepared here; they take effect in recv_newkeys, because the client may
  // still send under the old ones until its own NEWKEYS.
  setup_dir(c, &c->rx_next, 0);
  c->tx = c->tx_next;
  qm_wipe(&c->tx_next, sizeof c->tx_next);
  c->newkeys_sent = 1;
  // Strict mode restarts the count after each NEWKEYS, so numbers from before the switch do not
  // carry over. It has to happen before the next packet is sent.
  if (c->strict)
    c->out_seq = 0;
  if (c->kex_count == 0 && c->ext_info)
    s_send_ext_info(c);
  s_flush_deferred(c);
}

// Answers the client's first method message: runs the method, hashes, signs, replies and switches
// the outbound keys. After the admission check, failures travel in rc instead of returning early,
// so the three buffers are freed on each path.
int handle_kex_init(conn *c, rbuf *r) {
  if (conn_admit(c, CONN_IN, SSH_MSG_KEX_ECDH_INIT) != CONN_PASS) {
    conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "unexpected KEX_ECDH_INIT");
    return -1;
  }
  const hostkey_alg *ha = s_find(HOSTKEY_ALGS, HOSTKEY_ALG_COUNT, c->hostkey_alg);
  const keyrec *hk = ha && !ha->rsa ? &G.host_ed25519 : &G.host_rsa;
  // The methods append to shared_k, so the secret of the previous exchange has to go first.
  wb_reset(&c->shared_k);
  wbuf cval, sval, sig;
  wb_init(&cval, 2048);
  wb_init(&sval, 2048);
  wb_init(&sig, 4096);
  const kex_method *m = s_method(c->kex_alg);
  int rc = m->exchange(c, m, r, &cval, &sval);
  // The methods do not check their appends; the failed flags of the buffers are examined once
  // here, before anything is hashed.
  if (rc == 0 && (cval.failed || sval.failed || c->shared_k.failed)) {
    conn_fail(c, "out of memory in key exchange");
    rc = -1;
  }
  if (rc == 0) {
    s_exchange_hash(c, hk, &cval, &sval);
    // The first exchange hash becomes the session id and stays so through later re-keys, while
    // exch_hash changes with each one.
    if (c->session_id_len == 0) {
      memcpy(c->session_id, c->exch_hash, c->exch_hash_len);
      c->session_id_len = c->exch_hash_len;
    }
    if (key_sign(hk, c->hostkey_alg, c->exch_hash, c->exch_hash_len, &sig) != 0 || sig.failed) {
      conn_disconnect(c, SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "host key signature failed");
      rc = -1;
    }
  }
  if (rc == 0)
    s_reply_and_switch(c, hk, &sval, &sig);
  wb_free(&cval);
  wb_free(&sval);
  wb_free(&sig);
  if (rc == 0 && c->closed)
    rc = -1;
  return rc;
}

// ------------------------------------------------------------ NEWKEYS

int recv_newkeys(conn *c) {
  // Passes only after our reply is out, which is also when rx_next has been filled.
  if (conn_admit(c, CONN_IN, SSH_MSG_NEWKEYS) != CONN_PASS) {
    conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "unexpected NEWKEYS");
    return -1;
  }
  // From here on inbound packets are read with the new keys. The prepared copy is wiped so that
  // the keys remain in one place.
  c->rx = c->rx_next;
  qm_wipe(&c->rx_next, sizeof c->rx_next);
  c->newkeys_recv = 1;
  c->rx_head_done = 0;
  // The counterpart of the outbound reset: the client's next packet counts as number 0.
  if (c->strict)
    c->in_seq = 0;
  kex_done(c);
  return 0;
}

static const char *s_log_name(int32_t id) {
  const kex_method *m = s_method(id);
  return m->log_name ? m->log_name : m->name;
}

// Returns the connection to idle, so that a new KEXINIT is admitted again. The raised count ends
// what belongs to the first exchange alone, such as the strict marker and EXT_INFO, and the byte
// count and time restart the limits that s_rekey_due checks.
void kex_done(conn *c) {
  c->kex_count++;
  c->bytes_since_kex = 0;
  c->kexinit_sent = 0;
  c->kexinit_recv = 0;
  c->newkeys_sent = 0;
  c->newkeys_recv = 0;
  c->reply_sent = 0;
  c->last_kex_ms = plat_now_ms();
  slog("kex %d done %s: kex=%s hostkey=%s cipher=%d/%d mac=%d/%d strict=%d", (int)c->kex_count,
       c->peer, s_log_name(c->kex_alg), c->hostkey_alg, c->cipher[0], c->cipher[1], c->mac[0],
       c->mac[1], c->strict);
}

// ------------------------------------------------------------ derivation

void derive(conn *c, uint8_t letter, uint8_t *out, uint64_t len) {
  int32_t alg = s_hash_alg(c);
  uint64_t hl = qm_hash_len(alg);
  uint8_t work[192];
  if (len > 64)
    len = 64;
  qm_hash_ctx h;
  qm_hash_init(&h, alg);
  qm_hash_update(&h, c->shared_k.data, c->shared_k.len);
  qm_hash_update(&h, c->exch_hash, c->exch_hash_len);
  qm_hash_update(&h, &letter, 1);
  qm_hash_update(&h, c->session_id, c->session_id_len);
  qm_hash_final(&h, work);
  uint64_t have = hl;
  // Each further block hashes K, the exchange hash and all output so far, without letter or
  // session id. For 64 bytes SHA-256 needs one round here, from 32 to 64; SHA-512 has them at once
  // and skips the loop.
  while (have < len) {
    qm_hash_init(&h, alg);
    qm_hash_update(&h, c->shared_k.data, c->shared_k.len);
    qm_hash_update(&h, c->exch_hash, c->exch_hash_len);
    qm_hash_update(&h, work, have);
    qm_hash_final(&h, work + have);
    have += hl;
  }
  memcpy(out, work, len);
  qm_wipe(work, sizeof work);
  qm_wipe(&h, sizeof h);
}
