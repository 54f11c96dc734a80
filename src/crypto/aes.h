// AES block encryption (forward cipher only) and the two modes the packet
// layer uses: CTR (aes128-ctr, aes256-ctr) and GCM with a per-packet nonce
// counter (aes128-gcm@openssh.com, aes256-gcm@openssh.com).
// Contexts are plain records with no pointers; their owners wipe them.
#pragma once
#include <cstddef>
#include <cstdint>

// FIPS 197 S-box, the reference for tests; the cipher computes it without tables.
extern const uint8_t SBOX[256];

struct qm_aes_ctx {
  uint32_t rk[60];  // round keys w[0 .. 4*(rounds+1)-1], host order
  int32_t rounds;   // 10 for 128-bit keys, 14 for 256-bit keys
};

struct qm_aesctr_ctx {
  qm_aes_ctx aes;
  uint8_t ctr_block[16];  // next counter block, 128-bit big-endian
  uint8_t ks[16];         // current key-stream block
  int32_t ks_pos;         // bytes of ks already used; 16 = make a fresh block
};

struct qm_gcm_ctx {
  qm_aes_ctx aes;
  uint64_t h_hi, h_lo;  // hash subkey H = AES(0^128), big-endian halves
  uint8_t nonce[12];    // 4 fixed bytes, then a 64-bit big-endian invocation counter
  // H^1 .. H^8 as {hi, lo} halves, made once per key so that the many-block
  // GHASH paths do not redo them per packet. The same on every path.
  uint64_t hpow[8][2];
};

// Key sizes are in bits: 128 or 256 (other sizes are not checked).
void qm_aes_setkey(qm_aes_ctx *c, const uint8_t *key, int32_t bits);
void qm_aes_encrypt(const qm_aes_ctx *c, const uint8_t in[16], uint8_t out[16]);

void qm_aesctr_init(qm_aesctr_ctx *c, const uint8_t *key, int32_t bits, const uint8_t iv[16]);
// XORs the next len key-stream bytes into buf; the position carries over between calls.
void qm_aesctr_xor(qm_aesctr_ctx *c, uint8_t *buf, uint64_t len);

// iv must hold at least 12 bytes; bytes after the twelfth are ignored.
void qm_gcm_init(qm_gcm_ctx *c, const uint8_t *key, int32_t bits, const uint8_t *iv);
// Encrypts buf in place, writes the tag and advances the invocation counter.
void qm_gcm_seal(qm_gcm_ctx *c, const uint8_t *aad, uint64_t aadlen, uint8_t *buf, uint64_t len,
                 uint8_t tag[16]);
// 0: tag verified, buf decrypted in place, counter advanced.
// -1: tag mismatch; buf and context are left untouched.
int32_t qm_gcm_open(qm_gcm_ctx *c, const uint8_t *aad, uint64_t aadlen, uint8_t *buf, uint64_t len,
                    const uint8_t tag[16]);

// Internal steps of GCM, visible for tests.
void gcm_crypt(const qm_gcm_ctx *c, uint8_t *buf, uint64_t len);
void gcm_tag(const qm_gcm_ctx *c, const uint8_t *aad, uint64_t aadlen, const uint8_t *ct,
             uint64_t ctlen, uint8_t out[16]);
void ghash_blocks(const qm_gcm_ctx *c, uint64_t *y_hi, uint64_t *y_lo, const uint8_t *data,
                  uint64_t len);
