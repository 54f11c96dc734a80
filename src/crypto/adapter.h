// The externally provided primitives: X25519, ChaCha20 (64-bit nonce),
// Poly1305, SHA-512, Ed25519 and wiping.  Only adapter.cpp knows which
// library supplies them.
#pragma once
#include <cstddef>
#include <cstdint>

// SHA-512 streaming state; large enough for the provider's own state.
struct qm_sha512_ctx {
  alignas(16) uint8_t opaque[256];
};

// X25519 scalar multiplication.  An all-zero result (a low-order point) is
// handed back as it is, so the caller can refuse it with its own message.
void qm_x25519(uint8_t shared[32], const uint8_t secret[32], const uint8_t their_public[32]);
void qm_x25519_public(uint8_t public_key[32], const uint8_t secret[32]);

// ChaCha20 as D. J. Bernstein defined it: 8-byte nonce, 64-bit block counter.
// Returns the counter after the last (partial) block.  in may equal out.
uint64_t qm_chacha20_djb(uint8_t *out, const uint8_t *in, size_t len, const uint8_t key[32],
                         const uint8_t nonce[8], uint64_t ctr);

// One-shot Poly1305 tag with a 32-byte one-time key.
void qm_poly1305(uint8_t mac[16], const uint8_t *msg, size_t len, const uint8_t key[32]);

void qm_sha512_init(qm_sha512_ctx *ctx);
void qm_sha512_update(qm_sha512_ctx *ctx, const uint8_t *msg, size_t len);
void qm_sha512_final(qm_sha512_ctx *ctx, uint8_t hash[64]);
void qm_sha512_oneshot(uint8_t hash[64], const uint8_t *msg, size_t len);

// Ed25519: the 64-byte secret key is the 32-byte seed followed by the public key.
void qm_ed25519_key_pair(uint8_t secret_key[64], uint8_t public_key[32], const uint8_t seed[32]);
void qm_ed25519_sign(uint8_t signature[64], const uint8_t secret_key[64], const uint8_t *msg,
                     size_t len);
// 0 when the signature is valid, -1 otherwise.
int qm_ed25519_check(const uint8_t signature[64], const uint8_t public_key[32], const uint8_t *msg,
                     size_t len);

// Zeroes n bytes in a way the compiler may not remove.
void qm_crypto_wipe(void *p, size_t n);
