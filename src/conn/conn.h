// One client connection: socket buffers, identification strings, packet
// protection, key-exchange and authentication state, timers and channels.
#pragma once
#include <cstdint>

#include "buf/wbuf.h"
#include "conn/channel.h"
#include "conn/packet.h"

enum {
  CONN_IN_LIMIT = 525312,
  CONN_OUT_LIMIT = 67108864,
  CONN_KEXINIT_LIMIT = 262144,
  CONN_DEFERRED_LIMIT = 33554432,
  CONN_SHARED_K_LIMIT = 2048,
  CONN_CHANS = 8
};

// Server identification line, without its CR LF.
#define CONN_SERVER_VERSION "SSH-2.0-quelmo_1.0"

struct conn {
  // Transport and buffers.
  int32_t fd;
  char peer[64];
  uint8_t peer_addr[16];
  wbuf in;
  wbuf out;
  int32_t closed;
  char close_reason[160];
  int32_t version_seen;
  char client_version[256];
  int32_t pre_lines;

  // Packet protection.
  uint32_t in_seq;
  uint32_t out_seq;
  dir_state rx;
  dir_state tx;
  dir_state rx_next;
  dir_state tx_next;
  uint64_t rx_head_done;

  // Key exchange.
  uint32_t kex_count;
  int32_t strict;
  int32_t ext_info;
  int32_t kexinit_sent;
  int32_t kexinit_recv;
  int32_t newkeys_sent;
  int32_t newkeys_recv;
  int32_t reply_sent;
  int32_t skip_guess;
  wbuf peer_kexinit;
  wbuf own_kexinit;
  wbuf deferred;
  int32_t kex_alg;
  char hostkey_alg[32];
  int32_t cipher[2];
  int32_t mac[2];
  uint8_t session_id[64];
  uint64_t session_id_len;
  uint8_t exch_hash[64];
  uint64_t exch_hash_len;
  wbuf shared_k;
  uint64_t bytes_since_kex;
  uint64_t last_kex_ms;

  // Authentication.
  int32_t service_ok;
  int32_t authenticated;
  int32_t auth_failures;
  char user[65];

  // Timers.
  uint64_t started_ms;
  uint64_t last_activity_ms;

  // Channels.
  chan chans[CONN_CHANS];
};

conn *conn_new(int fd, const char *peer, const uint8_t *peer_addr);
int conn_start(conn *c);
int conn_feed(conn *c, const uint8_t *bytes, uint64_t n);
void conn_disconnect(conn *c, uint32_t reason, const char *text);
void conn_free(conn *c);

// The user for log lines: the authenticated name, or "-" before.
const char *conn_user_text(const conn *c);
