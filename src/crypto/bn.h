// Fixed-capacity non-negative big numbers and Montgomery modular
// exponentiation.  A qm_bn is a plain record: copying it copies the number.
//
// Public numbers (a modulus, a signature, a value read from the wire) are
// normalised: limb[used - 1] is nonzero.  Secret numbers are carried at a
// public word count instead (qm_bn_load_secret, the result of qm_bn_modexp),
// so their top words may be zero; trimming them would tell how many are.
#pragma once
#include <cstddef>
#include <cstdint>

enum {
  QM_BN_WORDS = 260,          // capacity in 32-bit words
  QM_BN_MAX_BYTES = 4 * 260,  // 1,040 bytes
};

struct qm_bn {
  uint32_t limb[QM_BN_WORDS];  // least significant word first; zero at and above used
  int32_t used;                // words carried; 0 for a normalised zero
};

// Public values only.  0, or -1 when the value without leading zero bytes
// exceeds 1,040 bytes (the number is then left untouched).  Empty or all-zero
// input gives zero.  The result is normalised.
int32_t qm_bn_from_bytes(qm_bn *b, const uint8_t *p, uint64_t len);
// Loads a secret at exactly `words` words (1 to 260) whatever its value; time
// depends on len and words only.  0, or -1 when the value does not fit in
// `words` words (the number is then left untouched).
int32_t qm_bn_load_secret(qm_bn *b, const uint8_t *p, uint64_t len, int32_t words);
// Exactly len bytes, most significant first, zero-filled on the left;
// high bytes that do not fit are dropped.  Time depends on len and used only.
void qm_bn_to_bytes(const qm_bn *b, uint8_t *out, uint64_t len);
// Trims zero top words.  Only on public values: it looks at the value.
void qm_bn_normalise(qm_bn *b);
// The queries below look at the value and so are for public numbers; they
// accept zero top words.
int32_t qm_bn_bits(const qm_bn *b);
uint64_t qm_bn_bytes(const qm_bn *b);
int32_t qm_bn_is_zero(const qm_bn *b);
// 1 when a > b, -1 when a < b, 0 when equal.
int32_t qm_bn_cmp(const qm_bn *a, const qm_bn *b);
void qm_bn_set_u32(qm_bn *b, uint32_t v);
// Subtracts v in place; the number must be at least v.  Public values only:
// the result is normalised.
void qm_bn_sub_u32(qm_bn *b, uint32_t v);
// r = x^y mod n.  -1 when n is zero or even, when x >= n, or when the work
// area cannot be allocated (r is then untouched).  r may be any of x, y, n.
// The exponent runs over all 32 * y->used of its bits, so the time depends on
// y->used and n->used only, never on the bits of y or of the products.  The
// checks on x and n look at their values: both are public in every use.  r is carried at
// n->used words (possibly with zero top words); qm_bn_normalise it where the
// result is public.
int32_t qm_bn_modexp(qm_bn *r, const qm_bn *x, const qm_bn *y, const qm_bn *n);

// out = a * b * 2^(-32 len) mod n, fully reduced; a, b < n.  minv is
// -n^-1 mod 2^32 and scratch holds len + 2 words.  out may equal a or b.
void mont_mul(uint32_t *out, const uint32_t *a, const uint32_t *b, const uint32_t *n, int32_t len,
              uint32_t minv, uint32_t *scratch);
