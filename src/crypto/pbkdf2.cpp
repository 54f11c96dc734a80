/*
 * Derives the output in 32-byte blocks, each the XOR of a chain of HMACs: the first covers the
 * salt and block index, each later one the previous result, all resuming from one keyed context.
 */
#include "crypto/pbkdf2.h"

#include <cstring>

#include "crypto/secure.h"
#include "crypto/sha256.h"

void qm_pbkdf2_sha256(const uint8_t *pw, uint64_t pw_len, const uint8_t *salt, uint64_t salt_len,
                      uint32_t iterations, uint8_t *out, uint64_t out_len) {
  qm_hmac256_ctx keyed, h;
  uint8_t u[32], t[32], ctr[4];
  qm_hmac256_init(&keyed, pw, pw_len);
  for (uint32_t block = 1; out_len > 0; block++) {
    // INT(i): the block index as four big-endian bytes.
    ctr[0] = (uint8_t)(block >> 24);
    ctr[1] = (uint8_t)(block >> 16);
    ctr[2] = (uint8_t)(block >> 8);
    ctr[3] = (uint8_t)block;
    h = keyed;
    qm_hmac256_update(&h, salt, salt_len);
    qm_hmac256_update(&h, ctr, 4);
    qm_hmac256_final(&h, u);
    memcpy(t, u, 32);
    // Starts at 1 because u already holds the first HMAC.
    for (uint32_t i = 1; i < iterations; i++) {
      h = keyed;
      qm_hmac256_update(&h, u, 32);
      qm_hmac256_final(&h, u);
      for (int j = 0; j < 32; j++)
        t[j] ^= u[j];
    }
    // An out_len of 40 copies 32 bytes, then 8.
    uint64_t n = out_len < 32 ? out_len : 32;
    memcpy(out, t, n);
    out += n;
    out_len -= n;
  }
  qm_wipe(&keyed, sizeof keyed);
  qm_wipe(&h, sizeof h);
  qm_wipe(u, sizeof u);
  qm_wipe(t, sizeof t);
}
