// Keccak-f[1600] sponge: SHA3-256, SHA3-512, SHAKE128 and SHAKE256.
#pragma once
#include <cstddef>
#include <cstdint>

// Incremental sponge state. Absorb any number of times, then squeeze any
// number of times; absorbing after the first squeeze is not allowed.
struct qm_keccak_ctx {
  uint64_t st[25];
  size_t rate;     // bytes per block: 168, 136 or 72
  size_t pos;      // byte offset inside the current block
  uint8_t dsbyte;  // domain-separation and first padding bit
  int squeezing;
};

void qm_shake128_init(qm_keccak_ctx *c);
void qm_shake256_init(qm_keccak_ctx *c);
void qm_keccak_absorb(qm_keccak_ctx *c, const uint8_t *in, size_t n);
void qm_keccak_squeeze(qm_keccak_ctx *c, uint8_t *out, size_t n);
void qm_keccak_wipe(qm_keccak_ctx *c);

// One-shot forms.
void qm_sha3_256(const uint8_t *in, size_t n, uint8_t out[32]);
void qm_sha3_512(const uint8_t *in, size_t n, uint8_t out[64]);
void qm_shake128(const uint8_t *in, size_t n, uint8_t *out, size_t outlen);
void qm_shake256(const uint8_t *in, size_t n, uint8_t *out, size_t outlen);
