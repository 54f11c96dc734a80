// sntrup761 encapsulation: public-key decoding, the random short vector,
// the product in R/q = (Z/q)[x]/(x^p - x - 1), rounding, the encodings and
// the hashes with prefix bytes.
//
// Everything that touches the short vector r is branch-free and indexes
// memory by loop counters only: the sort is a fixed comparator network, the
// product is a full schoolbook loop and every reduction is arithmetic. Only
// the public key is decoded with ordinary division and branches; the
// encodings branch on the (public) moduli, never on the values.
#include "crypto/sntrup761.h"

#include <cstring>

#include "crypto/adapter.h"
#include "crypto/secure.h"

namespace {

const int P = 761;
const int W = 286;
const int32_t Q = 4591;
const int32_t Q12 = (Q - 1) / 2;  // 2295: coefficients of R/q live in [-Q12, Q12]
const int ROUNDED_BYTES = 1007;
const int SMALL_BYTES = 191;  // 4 coefficients per byte, the last one alone
const int HASH_BYTES = 32;
const int HALF = (P + 1) / 2;
const int PAD = 768;  // P rounded up to a multiple of 16

// ---- mixed-radix encoding ------------------------------------------------

// Writes R (each R[i] < M[i]) in the radix-M encoding of the submission:
// neighbours are merged pairwise and bytes are emitted while the merged
// modulus is at least 2^14. Branches depend on M only.
void s_encode(uint8_t *out, const uint16_t *R, const uint16_t *M, int len) {
  if (len == 1) {
    uint32_t r = R[0], m = M[0];
    while (m > 1) {
      *out++ = (uint8_t)r;
      r >>= 8;
      m = (m + 255) >> 8;
    }
    return;
  }
  uint16_t R2[HALF] = {}, M2[HALF] = {};
  int i;
  for (i = 0; i + 1 < len; i += 2) {
    uint32_t m0 = M[i];
    uint32_t r = R[i] + (uint32_t)R[i + 1] * m0;
    uint32_t m = M[i + 1] * m0;
    while (m >= 16384) {
      *out++ = (uint8_t)r;
      r >>= 8;
      m = (m + 255) >> 8;
    }
    R2[i / 2] = (uint16_t)r;
    M2[i / 2] = (uint16_t)m;
  }
  if (i < len) {
    R2[i / 2] = R[i];
    M2[i / 2] = M[i];
  }
  s_encode(out, R2, M2, (len + 1) / 2);
  qm_wipe(R2, sizeof R2);
}

// Inverse of s_encode for public input: every output is reduced below its
// modulus, so any byte string decodes.
void s_decode(uint16_t *out, const uint8_t *S, const uint16_t *M, int len) {
  if (len == 1) {
    if (M[0] == 1)
      out[0] = 0;
    else if (M[0] <= 256)
      out[0] = (uint16_t)(S[0] % M[0]);
    else
      out[0] = (uint16_t)((S[0] + ((uint32_t)S[1] << 8)) % M[0]);
    return;
  }
  uint16_t R2[HALF], M2[HALF] = {}, bottomr[HALF];
  uint32_t bottomt[HALF];
  int i;
  for (i = 0; i + 1 < len; i += 2) {
    uint32_t m = M[i] * (uint32_t)M[i + 1];
    if (m > 256 * 16383) {
      bottomt[i / 2] = 256 * 256;
      bottomr[i / 2] = (uint16_t)(S[0] + 256 * S[1]);
      S += 2;
      M2[i / 2] = (uint16_t)((((m + 255) >> 8) + 255) >> 8);
    } else if (m >= 16384) {
      bottomt[i / 2] = 256;
      bottomr[i / 2] = S[0];
      S += 1;
      M2[i / 2] = (uint16_t)((m + 255) >> 8);
    } else {
      bottomt[i / 2] = 1;
      bottomr[i / 2] = 0;
      M2[i / 2] = (uint16_t)m;
    }
  }
  if (i < len)
    M2[i / 2] = M[i];
  s_decode(R2, S, M2, (len + 1) / 2);
  for (i = 0; i + 1 < len; i += 2) {
    uint32_t r = bottomr[i / 2] + bottomt[i / 2] * R2[i / 2];
    *out++ = (uint16_t)(r % M[i]);
    *out++ = (uint16_t)(r / M[i] % M[i + 1]);  // the second reduction only matters for bad input
  }
  if (i < len)
    *out++ = R2[i / 2];
}

// ---- arithmetic ------------------------------------------------------------

// x mod q centred in [-Q12, Q12] for |x| below 2^23, without a branch:
// floor(2^32 / q) = 935518 underestimates the quotient by at most one.
inline int16_t s_freeze_q(int32_t x) {
  uint32_t u = (uint32_t)(x + Q12 + 2048 * Q);
  uint32_t quot = (uint32_t)(((uint64_t)u * 935518u) >> 32);
  uint32_t r = u - quot * (uint32_t)Q;
  r -= (uint32_t)Q;
  r += (uint32_t)Q & (0u - (r >> 31));
  return (int16_t)((int32_t)r - Q12);
}

// x - (x mod 3, centred): the nearest multiple of 3, for x in [-Q12, Q12].
inline int16_t s_round3(int16_t x) {
  uint32_t u = (uint32_t)(x + 1 + 3 * 1024);
  uint32_t quot = (u * 21846u) >> 16;  // exact u / 3 for u < 2^15
  int32_t m = (int32_t)(u - 3 * quot) - 1;
  return (int16_t)(x - m);
}

// Branch-free compare-exchange: afterwards a <= b.
inline void s_minmax(uint32_t &a, uint32_t &b) {
  uint64_t d = (uint64_t)b - (uint64_t)a;
  uint32_t mask = 0u - (uint32_t)(d >> 63);  // all ones when b < a
  uint32_t t = (a ^ b) & mask;
  a ^= t;
  b ^= t;
}

// hr = h * r in R/q; h has coefficients in [-Q12, Q12], r in {-1, 0, 1}.
// The sums stay below 3 * 761 * 2295 in magnitude, so one freeze at the end
// of each coefficient is enough. h is padded with zeros to a multiple of 16
// coefficients so that the inner loop vectorises without a scalar tail.
void s_mult_small(int16_t hr[P], const int32_t *__restrict h, const int8_t r[P],
                  int32_t *__restrict prod) {
  for (int i = 0; i < P + PAD; i++)
    prod[i] = 0;
  for (int i = 0; i < P; i++) {
    // ri * h[j] as masks: keep = 0 or -1 by |ri|, neg = -1 when ri is -1.
    // No 32-bit vector multiply is needed, which baseline x86-64 lacks.
    int32_t keep = -(int32_t)(r[i] & 1);
    int32_t neg = (int32_t)r[i] >> 1;
    int32_t *row = prod + i;
    for (int j = 0; j < PAD; j++)
      row[j] += ((h[j] & keep) ^ neg) - neg;
  }
  // x^p = x + 1: coefficient k >= p adds to k - p and k - p + 1.
  for (int k = 2 * P - 2; k >= P; k--) {
    prod[k - P] += prod[k];
    prod[k - P + 1] += prod[k];
  }
  for (int i = 0; i < P; i++)
    hr[i] = s_freeze_q(prod[i]);
}

// Hash with a prefix byte: the first 32 bytes of SHA-512(b || in).
void s_hash_prefix(uint8_t out[HASH_BYTES], uint8_t b, const uint8_t *in, size_t n) {
  qm_sha512_ctx ctx;
  uint8_t h[64];
  qm_sha512_init(&ctx);
  qm_sha512_update(&ctx, &b, 1);
  qm_sha512_update(&ctx, in, n);
  qm_sha512_final(&ctx, h);
  memcpy(out, h, HASH_BYTES);
  qm_wipe(h, sizeof h);
  qm_wipe(&ctx, sizeof ctx);
}

void s_small_encode(uint8_t s[SMALL_BYTES], const int8_t f[P]) {
  for (int i = 0; i < P / 4; i++) {
    const int8_t *c = f + 4 * i;
    s[i] = (uint8_t)((c[0] + 1) | ((c[1] + 1) << 2) | ((c[2] + 1) << 4) | ((c[3] + 1) << 6));
  }
  s[P / 4] = (uint8_t)(f[P - 1] + 1);
}

// Every secret intermediate of one encapsulation, wiped as one block.
struct encaps_work {
  uint32_t words[P];
  int8_t r[P];
  int32_t h[PAD];
  int16_t hr[P];
  int32_t prod[P + PAD];
  uint16_t R[P];
  uint16_t M[P];
  uint8_t r_enc[SMALL_BYTES];
  uint8_t pk_hash[HASH_BYTES];
  uint8_t confirm_in[2 * HASH_BYTES];
  uint8_t session_in[HASH_BYTES + QM_SNTRUP761_CT_LEN];
};

}  // namespace

void sntrup_sort_u32(uint32_t *x, size_t n) {
  if (n < 2)
    return;
  size_t top = 1;
  while (top < n - top)
    top += top;
  // Odd-even merging network; the tests on i & p involve indices only.
  for (size_t p = top; p > 0; p >>= 1) {
    for (size_t i = 0; i < n - p; i++)
      if (!(i & p))
        s_minmax(x[i], x[i + p]);
    for (size_t q = top; q > p; q >>= 1)
      for (size_t i = 0; i < n - q; i++)
        if (!(i & p))
          s_minmax(x[i + p], x[i + q]);
  }
}

void sntrup_short_from_list(int8_t out[761], uint32_t words[761]) {
  // Low bits 00 or 10 give -1 or 1 for the first W words, 01 gives 0 for the
  // rest; sorting by the random high bits scatters them.
  for (int i = 0; i < W; i++)
    words[i] &= ~1u;
  for (int i = W; i < P; i++)
    words[i] = (words[i] & ~3u) | 1u;
  sntrup_sort_u32(words, P);
  for (int i = 0; i < P; i++)
    out[i] = (int8_t)((int32_t)(words[i] & 3u) - 1);
}

void qm_sntrup761_encaps_derand(uint8_t ct[1039], uint8_t ss[32], const uint8_t pk[1158],
                                const uint8_t rnd[3044]) {
  encaps_work w;
  for (int i = 0; i < P; i++) {
    const uint8_t *b = rnd + 4 * i;
    w.words[i] =
        (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
  }
  sntrup_short_from_list(w.r, w.words);

  // Public key: Rq_decode.
  for (int i = 0; i < P; i++)
    w.M[i] = (uint16_t)Q;
  s_decode(w.R, pk, w.M, P);
  for (int i = 0; i < PAD; i++)
    w.h[i] = i < P ? (int32_t)w.R[i] - Q12 : 0;

  // c = Round(h r), Rounded_encode: (c + Q12) / 3 in radix (q + 2) / 3.
  s_mult_small(w.hr, w.h, w.r, w.prod);
  for (int i = 0; i < P; i++) {
    int32_t c = s_round3(w.hr[i]) + Q12;                // a multiple of 3 in [0, 2 Q12]
    w.R[i] = (uint16_t)(((uint32_t)c * 10923u) >> 15);  // exact c / 3
    w.M[i] = (uint16_t)((Q + 2) / 3);
  }
  s_encode(ct, w.R, w.M, P);

  // Confirm = Hash2(Hash3(r) || Hash4(pk)); session key = Hash1(Hash3(r) || ct).
  s_small_encode(w.r_enc, w.r);
  s_hash_prefix(w.pk_hash, 4, pk, QM_SNTRUP761_PK_LEN);
  s_hash_prefix(w.confirm_in, 3, w.r_enc, SMALL_BYTES);
  memcpy(w.confirm_in + HASH_BYTES, w.pk_hash, HASH_BYTES);
  s_hash_prefix(ct + ROUNDED_BYTES, 2, w.confirm_in, sizeof w.confirm_in);
  memcpy(w.session_in, w.confirm_in, HASH_BYTES);
  memcpy(w.session_in + HASH_BYTES, ct, QM_SNTRUP761_CT_LEN);
  s_hash_prefix(ss, 1, w.session_in, sizeof w.session_in);
  qm_wipe(&w, sizeof w);
}

int qm_sntrup761_encaps(uint8_t ct[1039], uint8_t ss[32], const uint8_t pk[1158]) {
  uint8_t rnd[QM_SNTRUP761_RND_LEN];
  int rc = -1;
  if (qm_random(rnd, sizeof rnd) == 0) {
    qm_sntrup761_encaps_derand(ct, ss, pk, rnd);
    rc = 0;
  } else {
    memset(ct, 0, QM_SNTRUP761_CT_LEN);
    memset(ss, 0, QM_SNTRUP761_SS_LEN);
  }
  qm_wipe(rnd, sizeof rnd);
  return rc;
}
