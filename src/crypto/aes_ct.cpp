// The portable AES and GHASH: constant-time, no processor instructions. The
// cipher is bitsliced: four blocks at a time as eight 64-bit planes, the
// S-box as a fixed Boolean circuit, so no memory index and no branch depends
// on the key or the data. GHASH is bit-serial with mask selections.
#include "crypto/aes_ct.h"

#include <cstring>

#include "crypto/adapter.h"
#include "crypto/bytes.h"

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
      qm_store32be(b + 4 * j, c->rk[4 * r + j]);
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
  qm_store32be(b, w);
  aes_ct_sbox_bytes(b, 8);
  return qm_load32be(b);
}

void aesct_setkey(qm_aes_ctx *c, const uint8_t *key, int32_t bits) {
  int nk = bits / 32;
  c->rounds = nk + 6;
  for (int i = 0; i < nk; i++)
    c->rk[i] = qm_load32be(key + 4 * i);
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

void aesct_encrypt(const qm_aes_ctx *c, const uint8_t in[16], uint8_t out[16]) {
  s_ct_keys ks;
  s_ct_expand(c, &ks);
  uint8_t b[64] = {0};
  memcpy(b, in, 16);
  s_ct_encrypt4(&ks, b);
  memcpy(out, b, 16);
  qm_crypto_wipe(&ks, sizeof ks);
  qm_crypto_wipe(b, sizeof b);
}

void aesct_ctr_blocks(const qm_aes_ctx *c, uint8_t ctr[16], uint8_t *buf, uint64_t nblocks) {
  s_ct_keys ks;
  s_ct_expand(c, &ks);
  uint8_t s[64];
  while (nblocks > 0) {
    uint64_t n = nblocks < 4 ? nblocks : 4;
    for (uint64_t k = 0; k < n; k++) {
      memcpy(s + 16 * k, ctr, 16);
      qm_increment_be(ctr, 16);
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

void aesct_gcm_crypt(const qm_aes_ctx *c, const uint8_t nonce[12], uint32_t counter, uint8_t *buf,
                     uint64_t len) {
  s_ct_keys ks;
  s_ct_expand(c, &ks);
  uint8_t s[64];
  while (len > 0) {
    for (int k = 0; k < 4; k++) {
      memcpy(s + 16 * k, nonce, 12);
      qm_store32be(s + 16 * k + 12, counter + (uint32_t)k);
    }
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

// ---- GHASH ----

// Y = Y * H in GF(2^128), bit-serial (SP 800-38D algorithm 1); all selections by mask.
static void s_gf_mul(uint64_t h_hi, uint64_t h_lo, uint64_t *y_hi, uint64_t *y_lo) {
  const uint64_t y[2] = {*y_hi, *y_lo};
  uint64_t z_hi = 0, z_lo = 0;
  uint64_t v_hi = h_hi, v_lo = h_lo;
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

void aesct_ghash(const qm_gcm_ctx *c, uint64_t *y_hi, uint64_t *y_lo, const uint8_t *data,
                 uint64_t len) {
  const uint64_t h_hi = c->h_hi, h_lo = c->h_lo;
  while (len > 0) {
    uint8_t block[16] = {0};
    uint64_t n = len < 16 ? len : 16;
    memcpy(block, data, n);
    *y_hi ^= qm_load64be(block);
    *y_lo ^= qm_load64be(block + 8);
    s_gf_mul(h_hi, h_lo, y_hi, y_lo);
    data += n;
    len -= n;
  }
}

const qm_aes_impl qm_aes_ct = {
    "portable", 0, aesct_setkey, aesct_encrypt, aesct_ctr_blocks, aesct_gcm_crypt,
};
const qm_ghash_impl qm_ghash_ct = {"portable", 0, aesct_ghash};
