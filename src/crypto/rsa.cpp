// RSASSA-PKCS1-v1_5 signing and verification.  Verification rebuilds the
// whole expected encoding and compares it with the recovered one, so the
// recovered bytes are never parsed.
#include "crypto/rsa.h"

#include <cstdlib>
#include <cstring>

#include "crypto/adapter.h"
#include "crypto/bn.h"
#include "crypto/sha256.h"

namespace {

enum { s_min_k = 256, s_max_k = 1024, s_prefix_len = 19 };

// DER DigestInfo prefixes (RFC 8017 section 9.2, note 1).
const uint8_t DI256[s_prefix_len] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const uint8_t DI512[s_prefix_len] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

struct s_sign_work {
  qm_bn n, d, m, s;
  uint8_t em[s_max_k];
};

struct s_verify_work {
  qm_bn n, e, s, m;
  uint8_t got[s_max_k];
  uint8_t want[s_max_k];
};

bool s_k_ok(uint64_t k) {
  return k >= s_min_k && k <= s_max_k;
}

// Words for a string of len bytes, capped at the capacity (a longer string
// then fits only when its excess bytes are zero).
int32_t s_words_of(uint64_t len) {
  uint64_t w = (len + 3) / 4;
  return w > QM_BN_WORDS ? QM_BN_WORDS : (int32_t)w;
}

int32_t s_sign(s_sign_work *w, const uint8_t *n, uint64_t nlen, const uint8_t *d, uint64_t dlen,
               int32_t hash_bits, const uint8_t *msg, uint64_t mlen, uint8_t *out) {
  if (qm_bn_from_bytes(&w->n, n, nlen) != 0)
    return -1;
  if (qm_bn_is_zero(&w->n))
    return -1;
  uint64_t k = qm_bn_bytes(&w->n);
  if (!s_k_ok(k))
    return -1;
  // d is carried at the modulus's word count, so the exponentiation walks the
  // same number of bits whatever d's own length.  A d wider than n (never a
  // real key) is still accepted at its string's width, as before.
  if (qm_bn_load_secret(&w->d, d, dlen, w->n.used) != 0 &&
      qm_bn_load_secret(&w->d, d, dlen, s_words_of(dlen)) != 0)
    return -1;
  emsa_pkcs1(hash_bits, msg, mlen, w->em, k);
  qm_bn_from_bytes(&w->m, w->em, k);  // leading 0x00, so m < n
  if (qm_bn_modexp(&w->s, &w->m, &w->d, &w->n) != 0)
    return -1;
  qm_bn_to_bytes(&w->s, out, k);
  return (int32_t)k;
}

int32_t s_verify(s_verify_work *w, const uint8_t *n, uint64_t nlen, const uint8_t *e, uint64_t elen,
                 int32_t hash_bits, const uint8_t *msg, uint64_t mlen, const uint8_t *sig,
                 uint64_t siglen) {
  if (qm_bn_from_bytes(&w->n, n, nlen) != 0 || qm_bn_from_bytes(&w->e, e, elen) != 0 ||
      qm_bn_from_bytes(&w->s, sig, siglen) != 0)
    return -1;
  if (qm_bn_is_zero(&w->n))
    return -1;
  uint64_t k = qm_bn_bytes(&w->n);
  if (!s_k_ok(k) || siglen > k)
    return -1;
  if (qm_bn_cmp(&w->s, &w->n) >= 0 || qm_bn_is_zero(&w->e))
    return -1;
  if (qm_bn_modexp(&w->m, &w->s, &w->e, &w->n) != 0)
    return -1;
  qm_bn_to_bytes(&w->m, w->got, k);
  emsa_pkcs1(hash_bits, msg, mlen, w->want, k);
  uint8_t diff = 0;
  for (uint64_t i = 0; i < k; i++)
    diff |= (uint8_t)(w->got[i] ^ w->want[i]);
  return diff == 0 ? 0 : -1;
}

}  // namespace

void emsa_pkcs1(int32_t hash_bits, const uint8_t *msg, uint64_t len, uint8_t *out, uint64_t k) {
  uint8_t h[64];
  uint64_t hlen = 32;
  const uint8_t *prefix = DI256;
  if (hash_bits == 512) {
    qm_sha512(msg, len, h);
    hlen = 64;
    prefix = DI512;
  } else {
    qm_sha256_ctx c;
    qm_sha256_init(&c);
    qm_sha256_update(&c, msg, len);
    qm_sha256_final(&c, h);
  }
  uint64_t tlen = s_prefix_len + hlen;
  if (k < 3 + tlen) {  // no room for an encoding: nothing can match it
    memset(out, 0, k);
    return;
  }
  out[0] = 0x00;
  out[1] = 0x01;
  memset(out + 2, 0xff, k - 3 - tlen);
  out[k - tlen - 1] = 0x00;
  memcpy(out + k - tlen, prefix, s_prefix_len);
  memcpy(out + k - hlen, h, hlen);
}

int32_t qm_rsa_sign(const uint8_t *n, uint64_t nlen, const uint8_t *d, uint64_t dlen,
                    int32_t hash_bits, const uint8_t *msg, uint64_t mlen, uint8_t *out) {
  s_sign_work *w = (s_sign_work *)calloc(1, sizeof(s_sign_work));
  if (w == nullptr)
    return -1;
  int32_t rc = s_sign(w, n, nlen, d, dlen, hash_bits, msg, mlen, out);
  qm_crypto_wipe(w, sizeof *w);
  free(w);
  return rc;
}

int32_t qm_rsa_verify(const uint8_t *n, uint64_t nlen, const uint8_t *e, uint64_t elen,
                      int32_t hash_bits, const uint8_t *msg, uint64_t mlen, const uint8_t *sig,
                      uint64_t siglen) {
  s_verify_work *w = (s_verify_work *)calloc(1, sizeof(s_verify_work));
  if (w == nullptr)
    return -1;
  int32_t rc = s_verify(w, n, nlen, e, elen, hash_bits, msg, mlen, sig, siglen);
  free(w);  // public values only
  return rc;
}
