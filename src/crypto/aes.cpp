// Byte-oriented AES (FIPS 197, encryption only), CTR and GCM (SP 800-38D,
// 96-bit nonces). No processor AES or carry-less multiply instructions and no
// tables besides the S-box, so the code stays small and portable.
#include "crypto/aes.h"

#include <cstring>

const uint8_t SBOX[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// ---- small helpers ----

static uint32_t s_load32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

static void s_store32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

static uint64_t s_load64(const uint8_t *p) {
  return (uint64_t)s_load32(p) << 32 | s_load32(p + 4);
}

static void s_store64(uint8_t *p, uint64_t v) {
  s_store32(p, (uint32_t)(v >> 32));
  s_store32(p + 4, (uint32_t)v);
}

// Multiplication by x in GF(2^8), without a data-dependent branch.
static uint8_t s_xtime(uint8_t x) {
  return (uint8_t)((x << 1) ^ ((x >> 7) * 0x1b));
}

static uint32_t s_subword(uint32_t w) {
  return (uint32_t)SBOX[w >> 24] << 24 | (uint32_t)SBOX[(w >> 16) & 0xff] << 16 |
         (uint32_t)SBOX[(w >> 8) & 0xff] << 8 | SBOX[w & 0xff];
}

// Adds 1 to a big-endian counter of n bytes; the carry out of the first byte is dropped.
static void s_increment(uint8_t *p, int n) {
  unsigned carry = 1;
  for (int i = n - 1; i >= 0; i--) {
    carry += p[i];
    p[i] = (uint8_t)carry;
    carry >>= 8;
  }
}

// ---- block cipher ----

void qm_aes_setkey(qm_aes_ctx *c, const uint8_t *key, int32_t bits) {
  int nk = bits / 32;
  c->rounds = nk + 6;
  for (int i = 0; i < nk; i++)
    c->rk[i] = s_load32(key + 4 * i);
  uint32_t rcon = 1;
  int total = 4 * (c->rounds + 1);
  for (int i = nk; i < total; i++) {
    uint32_t t = c->rk[i - 1];
    if (i % nk == 0) {
      t = s_subword(t << 8 | t >> 24) ^ (rcon << 24);
      rcon = s_xtime((uint8_t)rcon);
    } else if (nk > 6 && i % nk == 4) {
      t = s_subword(t);
    }
    c->rk[i] = c->rk[i - nk] ^ t;
  }
}

// SubBytes and ShiftRows together on the four column words: row r of
// column j comes from column j + r (row 0 is the most significant byte).
static void s_sub_shift(uint32_t st[4]) {
  uint32_t t[4];
  for (int j = 0; j < 4; j++)
    t[j] = (uint32_t)SBOX[st[j] >> 24] << 24 |
           (uint32_t)SBOX[(st[(j + 1) & 3] >> 16) & 0xff] << 16 |
           (uint32_t)SBOX[(st[(j + 2) & 3] >> 8) & 0xff] << 8 | SBOX[st[(j + 3) & 3] & 0xff];
  memcpy(st, t, sizeof t);
}

// xtime on the four bytes of a word at once.
static uint32_t s_xtime4(uint32_t w) {
  return ((w & 0x7f7f7f7fu) << 1) ^ (((w >> 7) & 0x01010101u) * 0x1b);
}

static uint32_t s_rotl32(uint32_t w, int n) {
  return w << n | w >> (32 - n);
}

// MixColumns of one column (row 0 in the top byte): b0 = 2a0 ^ 3a1 ^ a2 ^ a3 and
// its rotations, written as xtime(a0 ^ a1) ^ a1 ^ a2 ^ a3.
static uint32_t s_mix_column(uint32_t w) {
  uint32_t r8 = s_rotl32(w, 8);
  return s_xtime4(w ^ r8) ^ r8 ^ s_rotl32(w, 16) ^ s_rotl32(w, 24);
}

void qm_aes_encrypt(const qm_aes_ctx *c, const uint8_t in[16], uint8_t out[16]) {
  uint32_t st[4];
  for (int j = 0; j < 4; j++)
    st[j] = s_load32(in + 4 * j) ^ c->rk[j];
  for (int round = 1; round <= c->rounds; round++) {
    s_sub_shift(st);
    const uint32_t *rk = c->rk + 4 * round;
    for (int j = 0; j < 4; j++) {
      if (round != c->rounds)
        st[j] = s_mix_column(st[j]);
      st[j] ^= rk[j];
    }
  }
  for (int j = 0; j < 4; j++)
    s_store32(out + 4 * j, st[j]);
}

// ---- counter mode ----

void qm_aesctr_init(qm_aesctr_ctx *c, const uint8_t *key, int32_t bits, const uint8_t iv[16]) {
  qm_aes_setkey(&c->aes, key, bits);
  memcpy(c->ctr_block, iv, 16);
  memset(c->ks, 0, 16);
  c->ks_pos = 16;
}

void qm_aesctr_xor(qm_aesctr_ctx *c, uint8_t *buf, uint64_t len) {
  for (uint64_t i = 0; i < len; i++) {
    if (c->ks_pos == 16) {
      qm_aes_encrypt(&c->aes, c->ctr_block, c->ks);
      c->ks_pos = 0;
      s_increment(c->ctr_block, 16);
    }
    buf[i] ^= c->ks[c->ks_pos++];
  }
}

// ---- GCM ----

void qm_gcm_init(qm_gcm_ctx *c, const uint8_t *key, int32_t bits, const uint8_t *iv) {
  static const uint8_t zero[16] = {0};
  uint8_t h[16];
  qm_aes_setkey(&c->aes, key, bits);
  qm_aes_encrypt(&c->aes, zero, h);
  c->h_hi = s_load64(h);
  c->h_lo = s_load64(h + 8);
  memcpy(c->nonce, iv, 12);
}

// Y = Y * H in GF(2^128), bit-serial (SP 800-38D algorithm 1); all selections by mask.
static void s_gf_mul(const qm_gcm_ctx *c, uint64_t *y_hi, uint64_t *y_lo) {
  const uint64_t y[2] = {*y_hi, *y_lo};
  uint64_t z_hi = 0, z_lo = 0;
  uint64_t v_hi = c->h_hi, v_lo = c->h_lo;
  for (int w = 0; w < 2; w++) {
    for (int b = 63; b >= 0; b--) {
      uint64_t take = 0 - ((y[w] >> b) & 1);
      z_hi ^= v_hi & take;
      z_lo ^= v_lo & take;
      uint64_t out = 0 - (v_lo & 1);
      v_lo = v_lo >> 1 | v_hi << 63;
      v_hi = (v_hi >> 1) ^ (0xe100000000000000ULL & out);
    }
  }
  *y_hi = z_hi;
  *y_lo = z_lo;
}

void ghash_blocks(const qm_gcm_ctx *c, uint64_t *y_hi, uint64_t *y_lo, const uint8_t *data,
                  uint64_t len) {
  while (len > 0) {
    uint8_t block[16] = {0};
    uint64_t n = len < 16 ? len : 16;
    memcpy(block, data, n);
    *y_hi ^= s_load64(block);
    *y_lo ^= s_load64(block + 8);
    s_gf_mul(c, y_hi, y_lo);
    data += n;
    len -= n;
  }
}

// Counter block nonce || uint32(counter).
static void s_counter_block(const qm_gcm_ctx *c, uint32_t counter, uint8_t out[16]) {
  memcpy(out, c->nonce, 12);
  s_store32(out + 12, counter);
}

void gcm_crypt(const qm_gcm_ctx *c, uint8_t *buf, uint64_t len) {
  uint8_t cb[16], ks[16];
  uint32_t counter = 2;  // 1 is reserved for the tag
  for (uint64_t off = 0; off < len; off += 16, counter++) {
    s_counter_block(c, counter, cb);
    qm_aes_encrypt(&c->aes, cb, ks);
    uint64_t n = len - off < 16 ? len - off : 16;
    for (uint64_t i = 0; i < n; i++)
      buf[off + i] ^= ks[i];
  }
}

void gcm_tag(const qm_gcm_ctx *c, const uint8_t *aad, uint64_t aadlen, const uint8_t *ct,
             uint64_t ctlen, uint8_t out[16]) {
  uint64_t y_hi = 0, y_lo = 0;
  ghash_blocks(c, &y_hi, &y_lo, aad, aadlen);
  ghash_blocks(c, &y_hi, &y_lo, ct, ctlen);
  uint8_t lens[16];
  s_store64(lens, aadlen * 8);
  s_store64(lens + 8, ctlen * 8);
  ghash_blocks(c, &y_hi, &y_lo, lens, 16);
  uint8_t cb[16], ek[16];
  s_counter_block(c, 1, cb);
  qm_aes_encrypt(&c->aes, cb, ek);
  s_store64(out, s_load64(ek) ^ y_hi);
  s_store64(out + 8, s_load64(ek + 8) ^ y_lo);
}

// The invocation counter is nonce bytes 4..11; the first four bytes stay fixed.
static void s_advance_nonce(qm_gcm_ctx *c) {
  s_increment(c->nonce + 4, 8);
}

void qm_gcm_seal(qm_gcm_ctx *c, const uint8_t *aad, uint64_t aadlen, uint8_t *buf, uint64_t len,
                 uint8_t tag[16]) {
  gcm_crypt(c, buf, len);
  gcm_tag(c, aad, aadlen, buf, len, tag);
  s_advance_nonce(c);
}

int32_t qm_gcm_open(qm_gcm_ctx *c, const uint8_t *aad, uint64_t aadlen, uint8_t *buf, uint64_t len,
                    const uint8_t tag[16]) {
  uint8_t want[16];
  gcm_tag(c, aad, aadlen, buf, len, want);
  // One 16-byte comparison: the time does not depend on where the tags differ.
  uint8_t diff = 0;
  for (int i = 0; i < 16; i++)
    diff |= (uint8_t)(want[i] ^ tag[i]);
  if (diff != 0)
    return -1;
  gcm_crypt(c, buf, len);
  s_advance_nonce(c);
  return 0;
}
