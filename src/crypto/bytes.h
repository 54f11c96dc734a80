// Big-endian loads and stores and the counter step the AES files share. Byte
// by byte, so neither alignment nor the host's byte order matters; compilers
// turn them into single loads and byte swaps.
#pragma once
#include <cstdint>

static inline uint32_t qm_load32be(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

static inline void qm_store32be(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

static inline uint64_t qm_load64be(const uint8_t *p) {
  return (uint64_t)qm_load32be(p) << 32 | qm_load32be(p + 4);
}

static inline void qm_store64be(uint8_t *p, uint64_t v) {
  qm_store32be(p, (uint32_t)(v >> 32));
  qm_store32be(p + 4, (uint32_t)v);
}

// Adds 1 to a big-endian counter of n bytes; the carry out of the first byte is dropped.
static inline void qm_increment_be(uint8_t *p, int n) {
  unsigned carry = 1;
  for (int i = n - 1; i >= 0; i--) {
    carry += p[i];
    p[i] = (uint8_t)carry;
    carry >>= 8;
  }
}
