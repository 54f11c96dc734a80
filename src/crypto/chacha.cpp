// ChaCha20 through the implementation chosen for this process
// (crypto/chacha_impl.h): libsodium's, or a processor row in front of it.
#include "crypto/chacha_impl.h"

uint64_t qm_chacha20(uint8_t *out, const uint8_t *in, size_t len, const uint8_t key[32],
                     const uint8_t nonce[8], uint64_t ctr) {
  return qm_chacha_impl_get()->xor_ic(out, in, len, key, nonce, ctr);
}
