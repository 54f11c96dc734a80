// Poly1305 through the implementation chosen for this process
// (crypto/poly1305_impl.h): libsodium's, or a processor row.
#include "crypto/poly1305_impl.h"

void qm_poly1305_auth(uint8_t tag[16], const uint8_t *msg, size_t len, const uint8_t key[32]) {
  qm_poly1305_impl_get()->mac(tag, msg, len, key);
}
