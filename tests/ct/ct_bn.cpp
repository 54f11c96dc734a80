// Big numbers and RSA with secret exponents: the exponentiation of a
// Diffie-Hellman-sized secret, one with leading zero bytes, and RSA signing
// with a secret d (also a d whose top bytes are zero).
#include <cstring>

#include "conn/kex.h"
#include "crypto/bn.h"
#include "crypto/rsa.h"
#include "ct_check.h"

namespace {

void unhex(const char *h, uint8_t *out, size_t n) {
  for (size_t i = 0; i < n; i++) {
    unsigned v = 0;
    sscanf(h + 2 * i, "%2x", &v);
    out[i] = (uint8_t)v;
  }
}

// 2^x mod the 2048-bit MODP group with x secret, loaded at the group's width.
void modexp_secret(size_t zero_top) {
  uint8_t pb[256], xb[64];
  unhex(GROUP14_HEX, pb, sizeof pb);
  ct_fill(xb, sizeof xb, 1);
  memset(xb, 0, zero_top);
  qm_bn p, g, x, r;
  ct_expect(qm_bn_from_bytes(&p, pb, sizeof pb) == 0, "group modulus");
  qm_bn_set_u32(&g, 2);
  ct_secret(xb, sizeof xb);
  ct_expect(qm_bn_load_secret(&x, xb, sizeof xb, p.used) == 0, "secret load");
  ct_expect(qm_bn_modexp(&r, &g, &x, &p) == 0, "modexp");
  // The public value 2^x is what the exchange sends.
  uint8_t out[256];
  qm_bn_to_bytes(&r, out, sizeof out);
  ct_expect(ct_is_secret(out, sizeof out), "modexp result derives from the secret");
  ct_public(out, sizeof out);
}

// An odd modulus of k bytes; the secret exponent need not belong to it, since
// only the path through the code is checked here (test_rsa checks results).
void rsa_sign_secret(size_t k, size_t zero_top) {
  uint8_t n[512], d[512], sig[1024];
  ct_fill(n, k, 2);
  n[0] |= 0xc0;
  n[k - 1] |= 1;
  ct_fill(d, k, 3);
  d[0] &= 0x3f;
  memset(d, 0, zero_top);
  const uint8_t msg[32] = {1, 2, 3};
  ct_secret(d, k);
  for (int32_t bits : {256, 512}) {
    int32_t rc = qm_rsa_sign(n, k, d, k, bits, msg, sizeof msg, sig);
    ct_expect(rc == (int32_t)k, "rsa sign");
    ct_expect(ct_is_secret(sig, k), "signature derives from d");
    ct_public(sig, k);  // the signature goes on the wire
  }
}

}  // namespace

int main() {
  ct_require_valgrind();
  modexp_secret(0);
  modexp_secret(9);
  rsa_sign_secret(256, 0);
  rsa_sign_secret(256, 17);
  rsa_sign_secret(384, 0);
  printf("ct bn: done\n");
  return 0;
}
