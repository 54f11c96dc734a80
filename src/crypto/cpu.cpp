// The processor features in use and the implementations chosen from them.
// Everything is settled once, at the first call that needs it; afterwards
// each primitive costs one pointer load to find its implementation.
#include "crypto/cpu.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "crypto/aes_ct.h"
#include "crypto/cpu_arch.h"
#include "crypto/sha256_ct.h"

// Bit 31 marks "detected"; the features themselves never use it.
static const uint32_t READY = 1u << 31;
static pthread_once_t s_once = PTHREAD_ONCE_INIT;
static uint32_t s_detected;  // READY | processor features, written once
static uint32_t s_active;    // READY | features in use
// The records in use. They point at constant tables, so a relaxed load is
// enough to read them; a switch between calls is safe as every
// implementation shares the portable contexts.
static const qm_aes_impl *s_aes;
static const qm_ghash_impl *s_ghash;
static const qm_sha256_impl *s_sha256;

// The first candidate whose needs are all active, else the portable record.
template <typename T>
static const T *s_pick(const T *const *list, const T *portable, uint32_t active) {
  for (; *list != nullptr; list++)
    if ((*list)->need != 0 && ((*list)->need & active) == (*list)->need)
      return *list;
  return portable;
}

static void s_apply(uint32_t active) {
  __atomic_store_n(&s_active, READY | active, __ATOMIC_RELAXED);
  __atomic_store_n(&s_aes, s_pick(qm_aes_candidates, &qm_aes_ct, active), __ATOMIC_RELAXED);
  __atomic_store_n(&s_ghash, s_pick(qm_ghash_candidates, &qm_ghash_ct, active), __ATOMIC_RELAXED);
  __atomic_store_n(&s_sha256, s_pick(qm_sha256_candidates, &qm_sha256_ct, active),
                   __ATOMIC_RELAXED);
}

static void s_init(void) {
  uint32_t f = qm_cpu_probe();
  __atomic_store_n(&s_detected, READY | f, __ATOMIC_RELAXED);
  const char *e = getenv("QUELMO_PORTABLE_CRYPTO");
  int portable = e != nullptr && strcmp(e, "1") == 0;
  s_apply(portable ? 0 : f);
}

static void s_ensure(void) {
  pthread_once(&s_once, s_init);
}

uint32_t qm_cpu_features(void) {
  uint32_t v = __atomic_load_n(&s_active, __ATOMIC_RELAXED);
  if (!(v & READY)) {
    s_ensure();
    v = __atomic_load_n(&s_active, __ATOMIC_RELAXED);
  }
  return v & ~READY;
}

uint32_t qm_cpu_detected(void) {
  uint32_t v = __atomic_load_n(&s_detected, __ATOMIC_RELAXED);
  if (!(v & READY)) {
    s_ensure();
    v = __atomic_load_n(&s_detected, __ATOMIC_RELAXED);
  }
  return v & ~READY;
}

void qm_crypto_force_portable(int32_t on) {
  // First use happens before the override, so the override is never undone
  // by a late first use on another thread.
  s_ensure();
  s_apply(on ? 0 : qm_cpu_detected());
}

const qm_aes_impl *qm_aes_impl_get(void) {
  const qm_aes_impl *p = __atomic_load_n(&s_aes, __ATOMIC_RELAXED);
  if (p == nullptr) {
    s_ensure();
    p = __atomic_load_n(&s_aes, __ATOMIC_RELAXED);
  }
  return p;
}

const qm_ghash_impl *qm_ghash_impl_get(void) {
  const qm_ghash_impl *p = __atomic_load_n(&s_ghash, __ATOMIC_RELAXED);
  if (p == nullptr) {
    s_ensure();
    p = __atomic_load_n(&s_ghash, __ATOMIC_RELAXED);
  }
  return p;
}

const qm_sha256_impl *qm_sha256_impl_get(void) {
  const qm_sha256_impl *p = __atomic_load_n(&s_sha256, __ATOMIC_RELAXED);
  if (p == nullptr) {
    s_ensure();
    p = __atomic_load_n(&s_sha256, __ATOMIC_RELAXED);
  }
  return p;
}

const char *qm_crypto_path(void) {
  return qm_aes_impl_get()->name;
}
