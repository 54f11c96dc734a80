// Big numbers of at most 260 32-bit words and Montgomery exponentiation.
// The exponentiation never branches on, or indexes by, a secret value: every
// conditional result is computed and then kept or dropped through a mask, the
// exponent is walked over its whole word count, and secrets are loaded and
// returned at a public word count.
#include "crypto/bn.h"

#include <cstdlib>
#include <cstring>

#include "crypto/adapter.h"
#include "crypto/ct.h"

namespace {

// The work area of one exponentiation; it holds secrets and is wiped.
struct s_modexp_work {
  qm_bn r2;    // R^2 mod n
  qm_bn xm;    // the base in Montgomery form
  qm_bn acc;   // the accumulator
  qm_bn prod;  // the product of each step, and temporary room
  uint32_t scratch[QM_BN_WORDS + 2];
  qm_bn one;
  qm_bn x;  // copy of the base, so the result may overwrite it
};

// d = a - b over len words; returns the final borrow (0 or 1).
uint32_t s_sub_words(uint32_t *d, const uint32_t *a, const uint32_t *b, int32_t len) {
  uint32_t borrow = 0;
  for (int32_t j = 0; j < len; j++) {
    uint64_t v = (uint64_t)a[j] - b[j] - borrow;
    d[j] = (uint32_t)v;
    borrow = (uint32_t)(v >> 32) & 1;
  }
  return borrow;
}

// dst = src where mask is all ones; dst unchanged where it is zero.
void s_select(uint32_t *dst, const uint32_t *src, int32_t len, uint32_t mask) {
  for (int32_t j = 0; j < len; j++)
    dst[j] = (dst[j] & ~mask) | (src[j] & mask);
}

// 1 when v is zero, else 0, without a branch.
uint32_t s_is_zero(uint32_t v) {
  return ((v | (0u - v)) >> 31) ^ 1;
}

// -n0^-1 mod 2^32 for odd n0: each Newton step doubles the correct low bits
// (3 to start with, since n0 * n0 = 1 mod 8).
uint32_t s_minv(uint32_t n0) {
  uint32_t inv = n0;
  for (int i = 0; i < 4; i++)
    inv *= 2 - n0 * inv;
  return 0u - inv;
}

// v = 2^(64 len) mod n by doubling; tmp holds len words.
void s_r_squared(uint32_t *v, const uint32_t *n, int32_t len, uint32_t *tmp) {
  memset(v, 0, (size_t)len * 4);
  v[0] = 1;
  for (int32_t i = 0; i < 64 * len; i++) {
    uint32_t carry = 0;
    for (int32_t j = 0; j < len; j++) {
      uint32_t w = v[j];
      v[j] = (w << 1) | carry;
      carry = w >> 31;
    }
    uint32_t borrow = s_sub_words(tmp, v, n, len);
    uint32_t keep = s_is_zero(carry) & borrow;  // 2v < n: the doubled value stands
    s_select(v, tmp, len, 0u - (keep ^ 1));
  }
}

}  // namespace

int32_t qm_bn_from_bytes(qm_bn *b, const uint8_t *p, uint64_t len) {
  uint64_t skip = 0;
  while (skip < len && p[skip] == 0)
    skip++;
  uint64_t m = len - skip;
  if (m > QM_BN_MAX_BYTES)
    return -1;
  memset(b, 0, sizeof *b);
  for (uint64_t i = 0; i < m; i++)
    b->limb[i / 4] |= (uint32_t)p[len - 1 - i] << (8 * (i % 4));
  b->used = (int32_t)((m + 3) / 4);
  return 0;
}

int32_t qm_bn_load_secret(qm_bn *b, const uint8_t *p, uint64_t len, int32_t words) {
  if (words < 1 || words > QM_BN_WORDS)
    return -1;
  const uint64_t room = 4 * (uint64_t)words;
  uint8_t over = 0;  // OR of the bytes beyond the room
  for (uint64_t i = room; i < len; i++)
    over |= p[len - 1 - i];
  uint32_t fits = s_is_zero(over);
  // A secret wider than the room it is given (a private exponent wider than
  // its modulus) is malformed: the caller fails in plain view anyway, and a
  // well-formed secret always fits.
  qm_ct_declassify(&fits, sizeof fits);
  if (!fits)
    return -1;
  memset(b, 0, sizeof *b);
  const uint64_t m = len < room ? len : room;
  for (uint64_t i = 0; i < m; i++)
    b->limb[i / 4] |= (uint32_t)p[len - 1 - i] << (8 * (i % 4));
  b->used = words;
  return 0;
}

void qm_bn_to_bytes(const qm_bn *b, uint8_t *out, uint64_t len) {
  for (uint64_t i = 0; i < len; i++) {
    uint64_t w = i / 4;
    out[len - 1 - i] = w < (uint64_t)b->used ? (uint8_t)(b->limb[w] >> (8 * (i % 4))) : 0;
  }
}

void qm_bn_normalise(qm_bn *b) {
  while (b->used > 0 && b->limb[b->used - 1] == 0)
    b->used--;
}

int32_t qm_bn_bits(const qm_bn *b) {
  int32_t top = b->used;
  while (top > 0 && b->limb[top - 1] == 0)
    top--;
  if (top == 0)
    return 0;
  int32_t bits = 32 * (top - 1);
  for (uint32_t w = b->limb[top - 1]; w != 0; w >>= 1)
    bits++;
  return bits;
}

uint64_t qm_bn_bytes(const qm_bn *b) {
  return ((uint64_t)qm_bn_bits(b) + 7) / 8;
}

int32_t qm_bn_is_zero(const qm_bn *b) {
  return qm_bn_bits(b) == 0 ? 1 : 0;
}

// Words at and above used are zero, so walking down from the larger count
// orders numbers with or without zero top words alike.
int32_t qm_bn_cmp(const qm_bn *a, const qm_bn *b) {
  for (int32_t i = (a->used > b->used ? a->used : b->used) - 1; i >= 0; i--) {
    if (a->limb[i] != b->limb[i])
      return a->limb[i] > b->limb[i] ? 1 : -1;
  }
  return 0;
}

void qm_bn_set_u32(qm_bn *b, uint32_t v) {
  memset(b, 0, sizeof *b);
  b->limb[0] = v;
  b->used = v != 0 ? 1 : 0;
}

void qm_bn_sub_u32(qm_bn *b, uint32_t v) {
  uint32_t borrow = v;
  for (int32_t i = 0; i < b->used && borrow != 0; i++) {
    uint32_t w = b->limb[i];
    b->limb[i] = w - borrow;
    borrow = w < borrow ? 1 : 0;
  }
  qm_bn_normalise(b);
}

// Operand scanning with the multiplication and the reduction fused into one
// pass per word of b; two carries keep every sum within 64 bits.
void mont_mul(uint32_t *out, const uint32_t *a, const uint32_t *b, const uint32_t *n, int32_t len,
              uint32_t minv, uint32_t *t) {
  memset(t, 0, ((size_t)len + 2) * 4);
  for (int32_t i = 0; i < len; i++) {
    uint64_t bi = b[i];
    uint64_t u = (uint64_t)t[0] + a[0] * bi;
    uint32_t m = (uint32_t)u * minv;
    uint64_t v = (uint64_t)(uint32_t)u + (uint64_t)m * n[0];  // low word is 0
    uint64_t c1 = u >> 32;
    uint64_t c2 = v >> 32;
    for (int32_t j = 1; j < len; j++) {
      u = (uint64_t)t[j] + a[j] * bi + c1;
      c1 = u >> 32;
      v = (uint64_t)(uint32_t)u + (uint64_t)m * n[j] + c2;
      c2 = v >> 32;
      t[j - 1] = (uint32_t)v;
    }
    u = (uint64_t)t[len] + c1 + c2;
    t[len - 1] = (uint32_t)u;
    u = (uint64_t)t[len + 1] + (u >> 32);
    t[len] = (uint32_t)u;
    t[len + 1] = (uint32_t)(u >> 32);
  }
  // t < 2n: keep t when it is already below n, else t - n, by selection.
  uint32_t borrow = s_sub_words(out, t, n, len);
  uint32_t keep_t = s_is_zero(t[len] | t[len + 1]) & borrow;
  s_select(out, t, len, 0u - keep_t);
}

int32_t qm_bn_modexp(qm_bn *r, const qm_bn *x, const qm_bn *y, const qm_bn *n) {
  if (n->used == 0 || (n->limb[0] & 1) == 0)
    return -1;
  if (qm_bn_cmp(x, n) >= 0)
    return -1;
  s_modexp_work *w = (s_modexp_work *)calloc(1, sizeof(s_modexp_work));
  if (w == nullptr)
    return -1;

  const int32_t len = n->used;
  const uint32_t *nl = n->limb;
  const uint32_t minv = s_minv(nl[0]);
  w->x = *x;
  w->one.limb[0] = 1;
  s_r_squared(w->r2.limb, nl, len, w->prod.limb);
  mont_mul(w->xm.limb, w->x.limb, w->r2.limb, nl, len, minv, w->scratch);
  mont_mul(w->acc.limb, w->r2.limb, w->one.limb, nl, len, minv, w->scratch);

  // Every bit of every carried word of y, leading zeros included: the count
  // is public, the bits are not.
  for (int32_t i = 32 * y->used - 1; i >= 0; i--) {
    mont_mul(w->acc.limb, w->acc.limb, w->acc.limb, nl, len, minv, w->scratch);
    mont_mul(w->prod.limb, w->acc.limb, w->xm.limb, nl, len, minv, w->scratch);
    uint32_t bit = (y->limb[i / 32] >> (i % 32)) & 1;
    s_select(w->acc.limb, w->prod.limb, len, 0u - bit);
  }
  mont_mul(w->prod.limb, w->acc.limb, w->one.limb, nl, len, minv, w->scratch);

  // At the modulus's width: the result may be a secret (a Diffie-Hellman
  // shared value), and trimming it would tell how many top words are zero.
  memset(r, 0, sizeof *r);
  memcpy(r->limb, w->prod.limb, (size_t)len * 4);
  r->used = len;
  qm_crypto_wipe(w, sizeof *w);
  free(w);
  return 0;
}
