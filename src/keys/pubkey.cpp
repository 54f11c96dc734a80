#include "keys/pubkey.h"

#include <string.h>

#include "crypto/adapter.h"
#include "crypto/rsa.h"
#include "keys/base64.h"

static int s_blank(char c) {
  return c == ' ' || c == '\t';
}

static int s_word_end(char c) {
  return c == 0 || s_blank(c);
}

static int s_data_end(char c) {
  return s_word_end(c) || c == '\n' || c == '\r';
}

static int s_is(const char *p, uint64_t n, const char *want) {
  return strlen(want) == n && memcmp(p, want, n) == 0;
}

static int s_rsa_bits(const char *alg) {
  if (strcmp(alg, "rsa-sha2-512") == 0)
    return 512;
  if (strcmp(alg, "rsa-sha2-256") == 0)
    return 256;
  return 0;
}

const char KEY_RSA_E_BAD[] = "rsa public exponent must be odd and at least 3";

int key_rsa_e_ok(const uint8_t *e, uint64_t n) {
  return n > 0 && (e[n - 1] & 1) && (n > 1 || e[0] >= 3);
}

// The blob's fields after its type name must fit the type and end the blob;
// -2 for a refused RSA public exponent.
static int s_check_blob(rbuf *r, int32_t type) {
  uint64_t a = 0, b = 0;
  if (type == KEY_ED25519) {
    const uint8_t *pub = rb_str(r, &a);
    return pub && a == 32 && rb_left(r) == 0 ? 0 : -1;
  }
  const uint8_t *e = rb_mpint(r, &a);
  const uint8_t *n = rb_mpint(r, &b);
  if (!e || !n || rb_left(r) != 0 || b < 256 || b > 1024)
    return -1;
  return key_rsa_e_ok(e, a) ? 0 : -2;
}

int key_parse_authorized(const char *line, userkey *uk) {
  const char *p = line;
  while (s_blank(*p))
    p++;
  const char *word = p;
  while (!s_word_end(*p))
    p++;
  uint64_t word_len = (uint64_t)(p - word);
  if (word_len < 1 || word_len > 63)
    return KEY_PARSE_BAD;
  int32_t type = s_is(word, word_len, "ssh-ed25519") ? KEY_ED25519
                 : s_is(word, word_len, "ssh-rsa")   ? KEY_RSA
                                                     : 0;
  if (type == 0)
    return KEY_PARSE_BAD;
  while (s_blank(*p))
    p++;
  const char *data = p;
  while (!s_data_end(*p))
    p++;
  if (p == data)
    return KEY_PARSE_BAD;

  int64_t n = b64_decode(data, (uint64_t)(p - data), uk->blob, KEY_BLOB_MAX);
  if (n <= 0)
    return KEY_PARSE_BAD;
  uk->blob_len = (uint64_t)n;
  rbuf r;
  rb_init(&r, uk->blob, uk->blob_len);
  char name[64];
  if (rb_cstr(&r, name, sizeof name) != 0 || !s_is(word, word_len, name))
    return KEY_PARSE_BAD;
  int rc = s_check_blob(&r, type);
  if (rc != 0)
    return rc;
  uk->type = type;
  return KEY_PARSE_OK;
}

int key_sign(const keyrec *k, const char *alg, const uint8_t *data, uint64_t len, wbuf *out) {
  if (k->type == KEY_ED25519 && strcmp(alg, "ssh-ed25519") == 0) {
    uint8_t sig[64];
    qm_ed25519_sign(sig, k->ed_secret, data, len);
    wb_cstr(out, "ssh-ed25519");
    wb_str(out, sig, sizeof sig);
    return 0;
  }
  int bits = s_rsa_bits(alg);
  if (k->type == KEY_RSA && bits != 0) {
    uint8_t sig[1024];
    int32_t n = qm_rsa_sign(k->rsa_n, k->rsa_n_len, k->rsa_d, k->rsa_d_len, bits, data, len, sig);
    if (n <= 0)
      return -1;
    wb_cstr(out, alg);
    wb_str(out, sig, (uint64_t)n);
    return 0;
  }
  return -1;
}

int key_verify(const uint8_t *blob, uint64_t blob_len, const char *alg, const uint8_t *sig,
               uint64_t sig_len, const uint8_t *data, uint64_t data_len) {
  rbuf kr, sr;
  rb_init(&kr, blob, blob_len);
  rb_init(&sr, sig, sig_len);
  char ktype[32], salg[32];
  if (rb_cstr(&kr, ktype, sizeof ktype) != 0 || rb_cstr(&sr, salg, sizeof salg) != 0)
    return -1;
  if (strcmp(salg, alg) != 0)
    return -1;
  uint64_t s_len = 0;
  const uint8_t *s = rb_str(&sr, &s_len);
  if (!s || rb_left(&sr) != 0)
    return -1;

  if (strcmp(ktype, "ssh-ed25519") == 0 && strcmp(alg, "ssh-ed25519") == 0) {
    uint64_t pub_len = 0;
    const uint8_t *pub = rb_str(&kr, &pub_len);
    if (!pub || pub_len != 32 || s_len != 64)
      return -1;
    return qm_ed25519_check(s, pub, data, data_len) == 0 ? 0 : -1;
  }
  int bits = s_rsa_bits(alg);
  if (strcmp(ktype, "ssh-rsa") != 0 || bits == 0)
    return -1;
  uint64_t e_len = 0, n_len = 0;
  const uint8_t *e = rb_mpint(&kr, &e_len);
  const uint8_t *n = rb_mpint(&kr, &n_len);
  if (!e || !n)
    return -1;
  return qm_rsa_verify(n, n_len, e, e_len, bits, data, data_len, s, s_len) == 0 ? 0 : -1;
}
