#include "crypto/secure.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
int32_t qm_random_open() {
  return 0;
}
void qm_random_close() {}
#else
// One descriptor for the life of the process: opening the device per call
// fails once the host's descriptor table is full, and the key exchanges
// under way would fail with it. Close-on-exec, so no program inherits it.
static pthread_mutex_t s_rand_mu = PTHREAD_MUTEX_INITIALIZER;
static int s_rand_fd = -1;

static int s_rand_get() {
  pthread_mutex_lock(&s_rand_mu);
  if (s_rand_fd < 0)
    s_rand_fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  int fd = s_rand_fd;
  pthread_mutex_unlock(&s_rand_mu);
  return fd;
}

// The host may close every descriptor it does not know of (a daemon's
// clean-up, a fork-free child's set-up): one found gone is opened again.
static int s_rand_reopen(int stale) {
  pthread_mutex_lock(&s_rand_mu);
  if (s_rand_fd == stale)
    s_rand_fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  int fd = s_rand_fd;
  pthread_mutex_unlock(&s_rand_mu);
  return fd;
}

int32_t qm_random_open() {
  return s_rand_get() >= 0 ? 0 : -1;
}

void qm_random_close() {
  pthread_mutex_lock(&s_rand_mu);
  if (s_rand_fd >= 0)
    close(s_rand_fd);
  s_rand_fd = -1;
  pthread_mutex_unlock(&s_rand_mu);
}

static int s_is_urandom(int fd) {
  struct stat st;
  // /dev/urandom is character device 1:9 on Linux and Android alike.
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 &&
         minor(st.st_rdev) == 9;
}

int32_t qm_random(void *buf, uint64_t n) {
  int fd = s_rand_get();
  // A number the host closed and reused may now name a file of its own:
  // checked before anything is read from it, and then opened again.
  if (fd >= 0 && !s_is_urandom(fd))
    fd = s_rand_reopen(fd);
  if (fd < 0)
    return -1;
  uint8_t *p = (uint8_t *)buf;
  uint64_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, p + got, (size_t)(n - got));
    if (r > 0)
      got += (uint64_t)r;
    else if (r == 0 || errno != EINTR)
      return -1;
  }
  return 0;
}
#endif
