// The slot a ChaCha20 implementation fills, and the one in use.
//
// The portable row is libsodium's own (adapter.cpp); a processor row gives
// bit-for-bit its key stream for the same key, nonce and counter, so a row may
// handle only the whole steps it is built for and pass the rest on to the
// portable one. cpu.cpp chooses among the records crypto/cpu_arch.h lists.
#pragma once
#include <cstddef>
#include <cstdint>

struct qm_chacha_impl {
  const char *name;  // "libsodium", "avx512"
  uint32_t need;     // QM_CPU_ bits that must all be active; 0 for the portable row
  // ChaCha20 with the 8-byte nonce and the 64-bit block counter ctr of the
  // first block: out = in ^ key stream (in may equal out). Returns the counter
  // after the last (partial) block.
  uint64_t (*xor_ic)(uint8_t *out, const uint8_t *in, size_t len, const uint8_t key[32],
                     const uint8_t nonce[8], uint64_t ctr);
};

// The portable row (libsodium).
extern const qm_chacha_impl qm_chacha_sodium;

// The implementation in use, chosen at first use (thread-safe) from the
// active processor features (crypto/cpu.h). Never null.
const qm_chacha_impl *qm_chacha_impl_get(void);

// ChaCha20 (D. J. Bernstein's: 8-byte nonce, 64-bit counter) through the
// implementation in use; the arguments and result of the slot.
uint64_t qm_chacha20(uint8_t *out, const uint8_t *in, size_t len, const uint8_t key[32],
                     const uint8_t nonce[8], uint64_t ctr);
