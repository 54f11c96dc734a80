// AES (FIPS 197, encryption only), CTR and GCM (SP 800-38D, 96-bit nonces).
// Two paths with identical results and contexts: the processor's AES and
// carry-less multiply instructions where present (aes_x86.cpp), and a portable
// constant-time path here. The portable cipher is bitsliced: four blocks at a
// time as eight 64-bit planes, the S-box as a fixed Boolean circuit, so no
// memory index and no branch depends on the key or the data.
#include "crypto/aes.h"

#include <cstring>

#include "crypto/adapter.h"
#include "crypto/ct.h"
#include "crypto/cpu.h"
#if defined(__x86_64__)
#include "crypto/aes_x86.h"
#endif

// FIPS 197 S-box, kept as the reference the circuit is tested against; the
// cipher never reads it.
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

// Adds 1 to a big-endian counter of n bytes; the carry out of the first byte is dropped.
static void s_increment(uint8_t *p, int n) {
  unsigned carry = 1;
  for (int i = n - 1; i >= 0; i--) {
    carry += p[i];
    p[i] = (uint8_t)carry;
    carry >>= 8;
  }
}

#if defined(__x86_64__)
static int s_aesni(void) {
  const uint32_t need = QM_CPU_AESNI | QM_CPU_SSSE3 | QM_CPU_SSE41;
  return (qm_cpu_features() & need) == need;
}
static int s_clmul(void) {
  const uint32_t need = QM_CPU_PCLMUL | QM_CPU_SSSE3 | QM_CPU_SSE41;
  return (qm_cpu_features() & need) == need;
}
#endif

// ---- bitsliced AES ----
// Plane q[b] holds bit b of 64 state bytes: bit 16*k + i is byte i of block k,
// and byte i of a block is row i % 4 of column i / 4.

// Transposes an 8x8 bit matrix held as eight bytes (row r = byte r).
static uint64_t s_transpose8(uint64_t x) {
  uint64_t t;
  t = (x ^ (x >> 7)) & 0x00aa00aa00aa00aaULL;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000cccc0000ccccULL;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000f0f0f0f0ULL;
  x ^= t ^ (t << 28);
  return x;
}

// Packs n bytes (a multiple of 8, at most 64) into the planes, from bit 0.
static void s_pack(uint64_t q[8], const uint8_t *in, int n) {
  for (int b = 0; b < 8; b++)
    q[b] = 0;
  for (int k = 0; k < n / 8; k++) {
    uint64_t x = 0;
    for (int j = 0; j < 8; j++)
      x |= (uint64_t)in[8 * k + j] << (8 * j);
    x = s_transpose8(x);
    for (int b = 0; b < 8; b++)
      q[b] |= ((x >> (8 * b)) & 0xff) << (8 * k);
  }
}

static void s_unpack(const uint64_t q[8], uint8_t *out, int n) {
  for (int k = 0; k < n / 8; k++) {
    uint64_t x = 0;
    for (int b = 0; b < 8; b++)
      x |= ((q[b] >> (8 * k)) & 0xff) << (8 * b);
    x = s_transpose8(x);
    for (int j = 0; j < 8; j++)
      out[8 * k + j] = (uint8_t)(x >> (8 * j));
  }
}

// The S-box on all 64 bytes at once: the Boyar-Peralta circuit (an inversion
// in GF(2^8) through a tower field, then the affine map), 113 gates.
static void s_sbox(uint64_t q[8]) {
  uint64_t x0 = q[7], x1 = q[6], x2 = q[5], x3 = q[4], x4 = q[3], x5 = q[2], x6 = q[1], x7 = q[0];
  uint64_t y14 = x3 ^ x5, y13 = x0 ^ x6, y9 = x0 ^ x3, y8 = x0 ^ x5;
  uint64_t t0 = x1 ^ x2, y1 = t0 ^ x7, y4 = y1 ^ x3, y12 = y13 ^ y14;
  uint64_t y2 = y1 ^ x0, y5 = y1 ^ x6, y3 = y5 ^ y8, t1 = x4 ^ y12;
  uint64_t y15 = t1 ^ x5, y20 = t1 ^ x1, y6 = y15 ^ x7, y10 = y15 ^ t0;
  uint64_t y11 = y20 ^ y9, y7 = x7 ^ y11, y17 = y10 ^ y11, y19 = y10 ^ y8;
  uint64_t y16 = t0 ^ y11, y21 = y13 ^ y16, y18 = x0 ^ y16;

  uint64_t t2 = y12 & y15, t3 = y3 & y6, t4 = t3 ^ t2, t5 = y4 & x7;
  uint64_t t6 = t5 ^ t2, t7 = y13 & y16, t8 = y5 & y1, t9 = t8 ^ t7;
  uint64_t t10 = y2 & y7, t11 = t10 ^ t7, t12 = y9 & y11, t13 = y14 & y17;
  uint64_t t14 = t13 ^ t12, t15 = y8 & y10, t16 = t15 ^ t12, t17 = t4 ^ t14;
  uint64_t t18 = t6 ^ t16, t19 = t9 ^ t14, t20 = t11 ^ t16, t21 = t17 ^ y20;
  uint64_t t22 = t18 ^ y19, t23 = t19 ^ y21, t24 = t20 ^ y18, t25 = t21 ^ t22;
  uint64_t t26 = t21 & t23, t27 = t24 ^ t26, t28 = t25 & t27, t29 = t28 ^ t22;
  uint64_t t30 = t23 ^ t24, t31 = t22 ^ t26, t32 = t31 & t30, t33 = t32 ^ t24;
  uint64_t t34 = t23 ^ t33, t35 = t27 ^ t33, t36 = t24 & t35, t37 = t36 ^ t34;
  uint64_t t38 = t27 ^ t36, t39 = t29 & t38, t40 = t25 ^ t39, t41 = t40 ^ t37;
  uint64_t t42 = t29 ^ t33, t43 = t29 ^ t40, t44 = t33 ^ t37, t45 = t42 ^ t41;
  uint64_t z0 = t44 & y15, z1 = t37 & y6, z2 = t33 & x7, z3 = t43 & y16;
  uint64_t z4 = t40 & y1, z5 = t29 & y7, z6 = t42 & y11, z7 = t45 & y17;
  uint64_t z8 = t41 & y10, z9 = t44 & y12, z10 = t37 & y3, z11 = t33 & y4;
  uint64_t z12 = t43 & y13, z13 = t40 & y5, z14 = t29 & y2, z15 = t42 & y9;
  uint64_t z16 = t45 & y14, z17 = t41 & y8;

  uint64_t t46 = z15 ^ z16, t47 = z10 ^ z11, t48 = z5 ^ z13, t49 = z9 ^ z10;
  uint64_t t50 = z2 ^ z12, t51 = z2 ^ z5, t52 = z7 ^ z8, t53 = z0 ^ z3;
  uint64_t t54 = z6 ^ z7, t55 = z16 ^ z17, t56 = z12 ^ t48, t57 = t50 ^ t53;
  uint64_t t58 = z4 ^ t46, t59 = z3 ^ t54, t60 = t46 ^ t57, t61 = z14 ^ t57;
  uint64_t t62 = t52 ^ t58, t63 = t49 ^ t58, t64 = z4 ^ t59, t65 = t61 ^ t62;
  uint64_t t66 = z1 ^ t63, t67 = t64 ^ t65;
  uint64_t s0 = t59 ^ t63, s6 = t56 ^ ~t62, s7 = t48 ^ ~t60, s3 = t53 ^ t66;
  uint64_t s4 = t51 ^ t66, s5 = t47 ^ t65, s1 = t64 ^ ~s3, s2 = t55 ^ ~t67;
  q[7] = s0;
  q[6] = s1;
  q[5] = s2;
  q[4] = s3;
  q[3] = s4;
  q[2] = s5;
  q[1] = s6;
  q[0] = s7;
}

void aes_ct_sbox_bytes(uint8_t *bytes, int n) {
  uint64_t q[8];
  s_pack(q, bytes, n);
  s_sbox(q);
  s_unpack(q, bytes, n);
}

static const uint64_t REP = 0x0001000100010001ULL;  // one 16-bit lane per block

// Row r of every column moves left by r columns (FIPS 197 ShiftRows). Within a
// block's 16 bits, row r sits at bits r, r+4, r+8, r+12; moving by r columns is
// a rotation of the lane by 4r bits.
static uint64_t s_shift_rows1(uint64_t x) {
  uint64_t out = x & (0x1111 * REP);
  for (int r = 1; r < 4; r++) {
    uint64_t row = x & ((0x1111u << r) * REP);
    uint64_t low = (0xffffu >> (4 * r)) * REP;
    out |= ((row >> (4 * r)) & low) | ((row << (16 - 4 * r)) & ~low);
  }
  return out;
}

// Rotates the rows of every column: row i takes row i + n (mod 4).
static uint64_t s_rot_rows(uint64_t x, int n) {
  uint64_t keep = (0xfu >> n) * 0x1111111111111111ULL;
  return ((x >> n) & keep) | ((x << (4 - n)) & ~keep);
}

// b_i = 2(a_i ^ a_i+1) ^ a_i+1 ^ a_i+2 ^ a_i+3; doubling moves bits up one
// plane and folds the top plane back with 0x1b.
static void s_mix_columns(uint64_t q[8]) {
  uint64_t r1[8], t[8];
  for (int b = 0; b < 8; b++) {
    r1[b] = s_rot_rows(q[b], 1);
    t[b] = q[b] ^ r1[b];
  }
  uint64_t hi = t[7];
  uint64_t d[8] = {hi, t[0] ^ hi, t[1], t[2] ^ hi, t[3] ^ hi, t[4], t[5], t[6]};
  for (int b = 0; b < 8; b++)
    q[b] = d[b] ^ r1[b] ^ s_rot_rows(q[b], 2) ^ s_rot_rows(q[b], 3);
}

// Round keys as planes, each replicated into the four block lanes.
struct s_ct_keys {
  uint64_t k[15][8];
  int rounds;
};

static void s_ct_expand(const qm_aes_ctx *c, s_ct_keys *ks) {
  ks->rounds = c->rounds;
  for (int r = 0; r <= c->rounds; r++) {
    uint8_t b[16];
    for (int j = 0; j < 4; j++)
      s_store32(b + 4 * j, c->rk[4 * r + j]);
    s_pack(ks->k[r], b, 16);
    for (int p = 0; p < 8; p++)
      ks->k[r][p] *= REP;
  }
}

// Encrypts four blocks (64 bytes) in place.
static void s_ct_encrypt4(const s_ct_keys *ks, uint8_t blocks[64]) {
  uint64_t q[8];
  s_pack(q, blocks, 64);
  for (int b = 0; b < 8; b++)
    q[b] ^= ks->k[0][b];
  for (int r = 1; r <= ks->rounds; r++) {
    s_sbox(q);
    for (int b = 0; b < 8; b++)
      q[b] = s_shift_rows1(q[b]);
    if (r != ks->rounds)
      s_mix_columns(q);
    for (int b = 0; b < 8; b++)
      q[b] ^= ks->k[r][b];
  }
  s_unpack(q, blocks, 64);
}

static uint32_t s_ct_subword(uint32_t w) {
  uint8_t b[8] = {0};
  s_store32(b, w);
  aes_ct_sbox_bytes(b, 8);
  return s_load32(b);
}

static void s_ct_setkey(qm_aes_ctx *c, const uint8_t *key, int32_t bits) {
  int nk = bits / 32;
  c->rounds = nk + 6;
  for (int i = 0; i < nk; i++)
    c->rk[i] = s_load32(key + 4 * i);
  uint32_t rcon = 1;  // depends on the position only
  int total = 4 * (c->rounds + 1);
  for (int i = nk; i < total; i++) {
    uint32_t t = c->rk[i - 1];
    if (i % nk == 0) {
      t = s_ct_subword(t << 8 | t >> 24) ^ (rcon << 24);
      rcon = (rcon << 1) ^ ((rcon >> 7) * 0x11b);
    } else if (nk > 6 && i % nk == 4) {
      t = s_ct_subword(t);
    }
    c->rk[i] = c->rk[i - nk] ^ t;
  }
}

// ---- block cipher ----

void qm_aes_setkey(qm_aes_ctx *c, const uint8_t *key, int32_t bits) {
#if defined(__x86_64__)
  // Other key sizes (never used by callers) get the portable schedule, which
  // the instructions then run like any other.
  if ((bits == 128 || bits == 256) && s_aesni()) {
    aesni_setkey(c, key, bits);
    return;
  }
#endif
  s_ct_setkey(c, key, bits);
}

void qm_aes_encrypt(const qm_aes_ctx *c, const uint8_t in[16], uint8_t out[16]) {
#if defined(__x86_64__)
  if (s_aesni()) {
    aesni_encrypt(c, in, out);
    return;
  }
#endif
  s_ct_keys ks;
  s_ct_expand(c, &ks);
  uint8_t b[64] = {0};
  memcpy(b, in, 16);
  s_ct_encrypt4(&ks, b);
  memcpy(out, b, 16);
  qm_crypto_wipe(&ks, sizeof ks);
  qm_crypto_wipe(b, sizeof b);
}

// ---- counter mode ----

void qm_aesctr_init(qm_aesctr_ctx *c, const uint8_t *key, int32_t bits, const uint8_t iv[16]) {
  qm_aes_setkey(&c->aes, key, bits);
  memcpy(c->ctr_block, iv, 16);
  memset(c->ks, 0, 16);
  c->ks_pos = 16;
}

// Whole key-stream blocks straight into the buffer; the counter advances by nblocks.
static void s_ctr_blocks(qm_aesctr_ctx *c, uint8_t *buf, uint64_t nblocks) {
#if defined(__x86_64__)
  if (s_aesni()) {
    aesni_ctr_blocks(&c->aes, c->ctr_block, buf, nblocks);
    return;
  }
#endif
  s_ct_keys ks;
  s_ct_expand(&c->aes, &ks);
  uint8_t s[64];
  while (nblocks > 0) {
    uint64_t n = nblocks < 4 ? nblocks : 4;
    for (uint64_t k = 0; k < n; k++) {
      memcpy(s + 16 * k, c->ctr_block, 16);
      s_increment(c->ctr_block, 16);
    }
    s_ct_encrypt4(&ks, s);
    for (uint64_t i = 0; i < 16 * n; i++)
      buf[i] ^= s[i];
    buf += 16 * n;
    nblocks -= n;
  }
  qm_crypto_wipe(&ks, sizeof ks);
  qm_crypto_wipe(s, sizeof s);
}

void qm_aesctr_xor(qm_aesctr_ctx *c, uint8_t *buf, uint64_t len) {
  // Finish the current key-stream block first, then whole blocks, then a tail
  // from one fresh block whose rest is kept for the next call.
  while (len > 0 && c->ks_pos < 16) {
    *buf++ ^= c->ks[c->ks_pos++];
    len--;
  }
  if (len >= 16) {
    s_ctr_blocks(c, buf, len / 16);
    buf += len & ~(uint64_t)15;
    len &= 15;
  }
  if (len > 0) {
    qm_aes_encrypt(&c->aes, c->ctr_block, c->ks);
    s_increment(c->ctr_block, 16);
    c->ks_pos = 0;
    while (len > 0) {
      *buf++ ^= c->ks[c->ks_pos++];
      len--;
    }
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
  qm_crypto_wipe(h, sizeof h);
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
#if defined(__x86_64__)
  if (s_clmul()) {
    clmul_ghash(c->h_hi, c->h_lo, y_hi, y_lo, data, len);
    return;
  }
#endif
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
#if defined(__x86_64__)
  if (s_aesni()) {
    aesni_gcm_crypt(&c->aes, c->nonce, 2, buf, len);
    return;
  }
#endif
  s_ct_keys ks;
  s_ct_expand(&c->aes, &ks);
  uint8_t s[64];
  uint32_t counter = 2;  // 1 is reserved for the tag
  while (len > 0) {
    for (int k = 0; k < 4; k++)
      s_counter_block(c, counter + (uint32_t)k, s + 16 * k);
    s_ct_encrypt4(&ks, s);
    uint64_t n = len < 64 ? len : 64;
    for (uint64_t i = 0; i < n; i++)
      buf[i] ^= s[i];
    buf += n;
    len -= n;
    counter += 4;
  }
  qm_crypto_wipe(&ks, sizeof ks);
  qm_crypto_wipe(s, sizeof s);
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
  // Only its outcome, public by nature (the peer sees accept or reject), is branched on.
  uint32_t diff = 0;
  for (int i = 0; i < 16; i++)
    diff |= (uint8_t)(want[i] ^ tag[i]);
  uint32_t bad = (0u - diff) >> 31;
  qm_ct_declassify(&bad, sizeof bad);
  if (bad)
    return -1;
  gcm_crypt(c, buf, len);
  s_advance_nonce(c);
  return 0;
}
