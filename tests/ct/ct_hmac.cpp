// HMAC-SHA-256 with a secret key over secret data (hmac-sha2-256 without etm
// tags the plaintext), then the tag comparison the packet layer makes; on
// every SHA-256 path this processor has.
#include <cstring>

#include "crypto/cpu.h"
#include "crypto/secure.h"
#include "crypto/sha256.h"
#include "ct_check.h"

namespace {

void hmac_tag(const uint8_t key[32], const uint8_t *p, size_t n, uint8_t out[32]) {
  const uint8_t seq[4] = {0, 0, 0, 7};
  qm_hmac256_ctx h;
  qm_hmac256_init(&h, key, 32);
  qm_hmac256_update(&h, seq, sizeof seq);
  qm_hmac256_update(&h, p, n);
  qm_hmac256_final(&h, out);
  qm_wipe(&h, sizeof h);
}

void run(size_t n) {
  uint8_t key[32], data[1100], got[32], sent[32];
  ct_fill(key, sizeof key, 11);
  ct_fill(data, n, 12);
  ct_secret(key, sizeof key);
  ct_secret(data, n);
  hmac_tag(key, data, n, sent);
  ct_expect(ct_is_secret(sent, sizeof sent), "tag derives from the key");
  ct_public(sent, sizeof sent);  // the tag goes on the wire
  for (int flip = 0; flip < 2; flip++) {
    memcpy(got, sent, sizeof got);
    got[5] ^= (uint8_t)flip;
    uint8_t mine[32];
    hmac_tag(key, data, n, mine);
    int32_t ok = qm_ct_eq(mine, got, sizeof mine);
    // Accepting or dropping the packet is public: the peer sees which.
    ct_public(&ok, sizeof ok);
    ct_expect(ok == (flip == 0), "hmac tag comparison");
  }
  // A key longer than a block is hashed first.
  uint8_t long_key[100];
  ct_fill(long_key, sizeof long_key, 13);
  ct_secret(long_key, sizeof long_key);
  qm_hmac256_ctx h;
  qm_hmac256_init(&h, long_key, sizeof long_key);
  qm_hmac256_update(&h, data, n);
  qm_hmac256_final(&h, got);
  ct_expect(ct_is_secret(got, sizeof got), "tag derives from the long key");
  ct_public(got, sizeof got);
}

}  // namespace

int main() {
  ct_require_valgrind();
  for (int portable : {1, 0}) {
    if (!portable && (qm_cpu_detected() & QM_CPU_SHA) == 0)
      continue;
    qm_crypto_force_portable(portable);
    for (size_t n : {0, 1, 55, 64, 1100})
      run(n);
    printf("ct hmac: %s path done\n", portable ? "portable" : "SHA extensions");
  }
  return 0;
}
