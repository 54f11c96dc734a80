#include "crypto/adapter.h"

#include <sodium.h>

#include <cstring>

#include "crypto/chacha_impl.h"
#include "crypto/poly1305_impl.h"
#include "crypto/ct.h"

static_assert(sizeof(crypto_hash_sha512_state) <= sizeof(qm_sha512_ctx), "sha512 state too large");

// sodium_init selects libsodium's implementations for this processor (its
// ChaCha20 and Poly1305 run two to three times slower without it) and seeds a
// generator we do not use. Every packet-protection entry calls this first.
static void adapter_init() {
  static int done = 0;
  if (!__atomic_load_n(&done, __ATOMIC_ACQUIRE)) {
    if (sodium_init() >= 0)
      __atomic_store_n(&done, 1, __ATOMIC_RELEASE);
  }
}

void qm_x25519(uint8_t shared[32], const uint8_t secret[32], const uint8_t their_public[32]) {
  adapter_init();
  // libsodium refuses low-order points with -1 and leaves the output
  // unspecified; the callers want the all-zero result instead.  Whether the
  // result is all zeros is a property of the peer's public value, and the
  // exchange refuses it in the clear, so the decision is declassified.
  int rc = crypto_scalarmult_curve25519(shared, secret, their_public);
  qm_ct_declassify(&rc, sizeof rc);
  if (rc != 0)
    memset(shared, 0, 32);
}

void qm_x25519_public(uint8_t public_key[32], const uint8_t secret[32]) {
  adapter_init();
  crypto_scalarmult_curve25519_base(public_key, secret);
}

uint64_t qm_chacha20_djb(uint8_t *out, const uint8_t *in, size_t len, const uint8_t key[32],
                         const uint8_t nonce[8], uint64_t ctr) {
  adapter_init();
  crypto_stream_chacha20_xor_ic(out, in, len, nonce, ctr, key);
  return ctr + len / 64 + (len % 64 ? 1 : 0);
}

const qm_chacha_impl qm_chacha_sodium = {"libsodium", 0, qm_chacha20_djb};

void qm_poly1305(uint8_t mac[16], const uint8_t *msg, size_t len, const uint8_t key[32]) {
  adapter_init();
  crypto_onetimeauth_poly1305(mac, msg, len, key);
}

const qm_poly1305_impl qm_poly1305_sodium = {"libsodium", 0, qm_poly1305};

void qm_sha512_init(qm_sha512_ctx *ctx) {
  crypto_hash_sha512_init((crypto_hash_sha512_state *)ctx->opaque);
}

void qm_sha512_update(qm_sha512_ctx *ctx, const uint8_t *msg, size_t len) {
  crypto_hash_sha512_update((crypto_hash_sha512_state *)ctx->opaque, msg, len);
}

void qm_sha512_final(qm_sha512_ctx *ctx, uint8_t hash[64]) {
  crypto_hash_sha512_final((crypto_hash_sha512_state *)ctx->opaque, hash);
}

void qm_sha512_oneshot(uint8_t hash[64], const uint8_t *msg, size_t len) {
  crypto_hash_sha512(hash, msg, len);
}

void qm_ed25519_key_pair(uint8_t secret_key[64], uint8_t public_key[32], const uint8_t seed[32]) {
  adapter_init();
  crypto_sign_ed25519_seed_keypair(public_key, secret_key, seed);
}

void qm_ed25519_sign(uint8_t signature[64], const uint8_t secret_key[64], const uint8_t *msg,
                     size_t len) {
  adapter_init();
  crypto_sign_ed25519_detached(signature, nullptr, msg, len, secret_key);
}

int qm_ed25519_check(const uint8_t signature[64], const uint8_t public_key[32], const uint8_t *msg,
                     size_t len) {
  adapter_init();
  return crypto_sign_ed25519_verify_detached(signature, msg, len, public_key) == 0 ? 0 : -1;
}

void qm_crypto_wipe(void *p, size_t n) {
  if (n)
    sodium_memzero(p, n);
}
