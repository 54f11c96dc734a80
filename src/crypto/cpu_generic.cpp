// Architectures without instruction-set files: no features, no candidates,
// so every primitive runs its portable code.
#include "crypto/cpu_arch.h"

uint32_t qm_cpu_probe(void) {
  return 0;
}

const qm_aes_impl *const qm_aes_candidates[] = {nullptr};
const qm_ghash_impl *const qm_ghash_candidates[] = {nullptr};
const qm_gcm_impl *const qm_gcm_candidates[] = {nullptr};
const qm_chacha_impl *const qm_chacha_candidates[] = {nullptr};
const qm_poly1305_impl *const qm_poly1305_candidates[] = {nullptr};
const qm_sha256_impl *const qm_sha256_candidates[] = {nullptr};
