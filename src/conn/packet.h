// SSH binary packets: framing, protection of each direction, and the cutting
// of verified payloads out of the input.
#pragma once
#include <cstdint>

#include "buf/wbuf.h"
#include "crypto/aes.h"

struct conn;

// Cipher and MAC ids shared with the key exchange: the numbers its log
// line prints, so they never change.
enum {
  CIPHER_NONE = 0,
  CIPHER_CHACHA = 1,
  CIPHER_AES128_GCM = 2,
  CIPHER_AES256_GCM = 3,
  CIPHER_AES128_CTR = 4,
  CIPHER_AES256_CTR = 5
};
enum { MAC_NONE = 0, MAC_HMAC256 = 1, MAC_HMAC256_ETM = 2 };

enum { PKT_MAX_LEN = 262144 };

struct dir_state;

// One row per cipher, in the order the server prefers them.  AEAD ciphers
// carry their own tag; the others take the negotiated MAC's.
struct cipher_alg {
  const char *name;
  int32_t id;
  uint32_t iv_len;   // bytes of the derived IV it uses
  uint32_t key_len;  // bytes of the derived key it uses
  uint32_t block;    // padding alignment
  uint32_t tag_len;  // its own tag; 0 when a MAC is negotiated beside it
  void (*init)(dir_state *d, const uint8_t *key, const uint8_t *iv);
  // The packet length at the front of `in` (have bytes), or 0 when more
  // bytes are needed; may decrypt the first block in place once.
  int (*read_len)(dir_state *d, uint32_t seq, uint8_t *in, uint64_t have, uint64_t *head_done,
                  uint32_t *len);
  // Encrypts the t bytes at pkt and writes the tag after them.
  void (*seal)(dir_state *d, uint32_t seq, uint8_t *pkt, uint64_t t);
  // Verifies and decrypts a whole packet of length `len` in place; 1 when it verifies.
  int (*open)(dir_state *d, uint32_t seq, uint8_t *pkt, uint32_t len);
};

// One row per MAC, in the order the server prefers them.
struct mac_alg {
  const char *name;
  int32_t id;
  uint32_t key_len;
  uint32_t tag_len;
  int etm;  // encrypt-then-MAC: the length stays in the clear, the tag covers the ciphertext
  void (*tag)(const uint8_t *key, uint32_t seq, const uint8_t *p, uint64_t n, uint8_t *out);
};

extern const cipher_alg CIPHER_ALGS[];
extern const int CIPHER_ALG_COUNT;
extern const mac_alg MAC_ALGS[];
extern const int MAC_ALG_COUNT;

// The row of a negotiated id; nullptr for none.
const cipher_alg *cipher_alg_by_id(int32_t id);
const mac_alg *mac_alg_by_id(int32_t id);

// One direction's packet protection; all zero means none.
struct dir_state {
  const cipher_alg *cipher;
  const mac_alg *mac;
  uint8_t len_key[32];
  uint8_t main_key[32];
  qm_gcm_ctx gcm;
  qm_aesctr_ctx ctr;
  uint8_t mac_key[32];
};

// Fills `dir` from the negotiated cipher and MAC of direction `index`
// (0 client to server, 1 server to client).
void setup_dir(conn *c, dir_state *dir, int index);

// Frames, protects and appends one payload to `out` at once.
void send_raw_packet(conn *c, const uint8_t *payload, uint64_t n);

// Sends one complete payload, or holds it in `deferred` while conn_admit
// says so (the server's side of a key exchange is running).
void send_payload(conn *c, const wbuf *w);

// Cuts, verifies and dispatches every complete packet in `in`.
// 0: more bytes needed; -1: the connection has ended.
int conn_read_packets(conn *c);
