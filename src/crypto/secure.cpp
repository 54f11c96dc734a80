#include "crypto/secure.h"

#include <fcntl.h>
#include <unistd.h>

#include "crypto/adapter.h"

void qm_wipe(void *p, uint64_t n) {
  qm_crypto_wipe(p, (size_t)n);
}

int32_t qm_ct_eq(const void *a, const void *b, uint64_t n) {
  const volatile uint8_t *x = (const volatile uint8_t *)a;
  const volatile uint8_t *y = (const volatile uint8_t *)b;
  uint8_t acc = 0;
  for (uint64_t i = 0; i < n; i++)
    acc |= (uint8_t)(x[i] ^ y[i]);
  return (int32_t)(1 & ((acc - 1u) >> 8));
}

#ifdef QUELMO_FUZZ_BUILD
// Fuzz builds draw from a fixed stream so that every run of an input is the same.
#include <cstring>
static uint64_t s_fuzz_rng = 0x9e3779b97f4a7c15ull;
void qm_fuzz_seed_random(uint64_t seed) {
  s_fuzz_rng = seed ? seed : 1;
}
int32_t qm_random(void *buf, uint64_t n) {
  uint8_t *p = (uint8_t *)buf;
  for (uint64_t i = 0; i < n; i++) {
    s_fuzz_rng ^= s_fuzz_rng << 13;
    s_fuzz_rng ^= s_fuzz_rng >> 7;
    s_fuzz_rng ^= s_fuzz_rng << 17;
    p[i] = (uint8_t)s_fuzz_rng;
  }
  return 0;
}
#else
int32_t qm_random(void *buf, uint64_t n) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  uint8_t *p = (uint8_t *)buf;
  uint64_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, p + got, (size_t)(n - got));
    if (r <= 0) {
      close(fd);
      return -1;
    }
    got += (uint64_t)r;
  }
  close(fd);
  return 0;
}
#endif
