// SSH binary packets: framing, protection of each direction, and the cutting
// of verified payloads out of the input.
#pragma once
#include <cstdint>

#include "buf/wbuf.h"
#include "crypto/aes.h"

struct conn;

// Cipher ids shared with the key exchange.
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

// One direction's packet protection; all zero means none.
struct dir_state {
  int32_t cipher_id;
  int32_t mac_id;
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
