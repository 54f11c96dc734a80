// The slot a Poly1305 implementation fills, and the one in use.
//
// The portable row is libsodium's own (adapter.cpp); a processor row gives
// bit-for-bit the same tag for the same key and message. cpu.cpp chooses
// among the records crypto/cpu_arch.h lists.
#pragma once
#include <cstddef>
#include <cstdint>

struct qm_poly1305_impl {
  const char *name;  // "libsodium", "avx2"
  uint32_t need;     // QM_CPU_ bits that must all be active; 0 for the portable row
  // One-shot tag of len bytes at msg with the 32-byte one-time key (r, then s).
  void (*mac)(uint8_t tag[16], const uint8_t *msg, size_t len, const uint8_t key[32]);
};

// The portable row (libsodium).
extern const qm_poly1305_impl qm_poly1305_sodium;

// The implementation in use, chosen at first use (thread-safe) from the
// active processor features (crypto/cpu.h). Never null.
const qm_poly1305_impl *qm_poly1305_impl_get(void);

// Poly1305 through the implementation in use; the arguments of the slot.
void qm_poly1305_auth(uint8_t tag[16], const uint8_t *msg, size_t len, const uint8_t key[32]);
