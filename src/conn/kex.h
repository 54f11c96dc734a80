// Server side of SSH key exchange: KEXINIT, negotiation, the ephemeral
// exchange with the host-key signature, NEWKEYS, key derivation, rekeys.
#pragma once
#include <cstdint>

#include "buf/wbuf.h"

struct conn;

// Method ids, one per row of the key-exchange table (kex.cpp). Both names of
// curve25519-sha256 share one; sntrup761x25519-sha512's two names have one
// each, so the log shows which was negotiated.
enum {
  KEX_CURVE25519 = 1,
  KEX_DH_GROUP14 = 2,
  KEX_DH_GROUP16 = 3,
  KEX_MLKEM768_X25519 = 4,
  KEX_SNTRUP761_X25519 = 5,
  KEX_SNTRUP761_X25519_OPENSSH = 6
};

// Builds, records and sends the server's KEXINIT.
void send_kexinit(conn *c);
// The client's KEXINIT: the whole payload, message number included; s is its sequence number.
int recv_kexinit(conn *c, const uint8_t *p, uint64_t n, uint32_t s);
// Takes one of the client's re-key allowances at time now (CONN_REKEY_* of
// conn.h): 1 when the re-key may run, 0 when it comes too soon.
int kex_client_rekey_allow_at(conn *c, uint64_t now);
// KEX_ECDH_INIT or KEXDH_INIT, read from just after the message number.
int handle_kex_init(conn *c, rbuf *r);
// The client's NEWKEYS.
int recv_newkeys(conn *c);
void kex_done(conn *c);
// Key material for letter `letter`, len at most 64 bytes.
void derive(conn *c, uint8_t letter, uint8_t *out, uint64_t len);

// RFC 3526 MODP groups 14 (2048 bits) and 16 (4096 bits) as hexadecimal text.
extern const char GROUP14_HEX[];
extern const char GROUP16_HEX[];
