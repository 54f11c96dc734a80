// The processor features in use and the implementations chosen from them.
// Everything is settled once, at the first call that needs it; afterwards
// each primitive costs one pointer load to find its implementation.
#include "crypto/cpu.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/aes_ct.h"
#include "crypto/chacha_impl.h"
#include "crypto/cpu_arch.h"
#include "crypto/poly1305_impl.h"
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
static const qm_gcm_impl *s_gcm;  // null: no one-pass row
static const qm_chacha_impl *s_chacha;
static const qm_poly1305_impl *s_poly1305;
static char s_names[112];         // qm_crypto_path_names, rebuilt at each switch

// The first candidate whose needs are all active, else the portable record.
template <typename T>
static const T *s_pick(const T *const *list, const T *portable, uint32_t active) {
  for (; *list != nullptr; list++)
    if ((*list)->need != 0 && ((*list)->need & active) == (*list)->need)
      return *list;
  return portable;
}

// The implementations one feature set selects.
struct s_choice {
  const qm_aes_impl *aes;
  const qm_ghash_impl *ghash;
  const qm_gcm_impl *gcm;
  const qm_sha256_impl *sha256;
  const qm_chacha_impl *chacha;
  const qm_poly1305_impl *poly1305;
};

static s_choice s_choose(uint32_t active) {
  s_choice c;
  c.aes = s_pick(qm_aes_candidates, &qm_aes_ct, active);
  c.ghash = s_pick(qm_ghash_candidates, &qm_ghash_ct, active);
  c.gcm = s_pick<qm_gcm_impl>(qm_gcm_candidates, nullptr, active);
  c.sha256 = s_pick(qm_sha256_candidates, &qm_sha256_ct, active);
  c.chacha = s_pick(qm_chacha_candidates, &qm_chacha_sodium, active);
  c.poly1305 = s_pick(qm_poly1305_candidates, &qm_poly1305_sodium, active);
  return c;
}

static void s_apply(uint32_t active) {
  s_choice c = s_choose(active);
  __atomic_store_n(&s_active, READY | active, __ATOMIC_RELAXED);
  __atomic_store_n(&s_aes, c.aes, __ATOMIC_RELAXED);
  __atomic_store_n(&s_ghash, c.ghash, __ATOMIC_RELAXED);
  __atomic_store_n(&s_gcm, c.gcm, __ATOMIC_RELAXED);
  __atomic_store_n(&s_sha256, c.sha256, __ATOMIC_RELAXED);
  __atomic_store_n(&s_chacha, c.chacha, __ATOMIC_RELAXED);
  __atomic_store_n(&s_poly1305, c.poly1305, __ATOMIC_RELAXED);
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
  qm_crypto_limit(on ? 0 : ~0u);
}

void qm_crypto_limit(uint32_t mask) {
  // First use happens before the override, so the override is never undone
  // by a late first use on another thread.
  s_ensure();
  s_apply(qm_cpu_detected() & mask);
}

int32_t qm_crypto_paths(uint32_t *masks, int32_t max) {
  // Dropping the highest feature bit, one at a time, walks down from the best
  // rows to the portable ones (the wider instruction sets have the higher
  // bits); each new combination on the way is one path.
  s_choice seen[32];
  int32_t n = 0;
  uint32_t f = qm_cpu_detected();
  for (;;) {
    s_choice c = s_choose(f);
    int dup = 0;
    for (int32_t i = 0; i < n && !dup; i++)
      dup = seen[i].aes == c.aes && seen[i].ghash == c.ghash && seen[i].gcm == c.gcm &&
            seen[i].sha256 == c.sha256 && seen[i].chacha == c.chacha &&
            seen[i].poly1305 == c.poly1305;
    if (!dup && n < max && n < 32) {
      seen[n] = c;
      masks[n++] = f;
    }
    if (f == 0)
      break;
    f &= ~(1u << (31 - __builtin_clz(f)));
  }
  return n;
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

const qm_chacha_impl *qm_chacha_impl_get(void) {
  const qm_chacha_impl *p = __atomic_load_n(&s_chacha, __ATOMIC_RELAXED);
  if (p == nullptr) {
    s_ensure();
    p = __atomic_load_n(&s_chacha, __ATOMIC_RELAXED);
  }
  return p;
}

const qm_poly1305_impl *qm_poly1305_impl_get(void) {
  const qm_poly1305_impl *p = __atomic_load_n(&s_poly1305, __ATOMIC_RELAXED);
  if (p == nullptr) {
    s_ensure();
    p = __atomic_load_n(&s_poly1305, __ATOMIC_RELAXED);
  }
  return p;
}

const qm_gcm_impl *qm_gcm_impl_get(void) {
  // Null is a valid choice, so readiness is read from the feature word.
  if (!(__atomic_load_n(&s_active, __ATOMIC_RELAXED) & READY))
    s_ensure();
  return __atomic_load_n(&s_gcm, __ATOMIC_RELAXED);
}

const char *qm_crypto_path(void) {
  return qm_aes_impl_get()->name;
}

const char *qm_crypto_path_names(void) {
  const qm_gcm_impl *g = qm_gcm_impl_get();
  snprintf(s_names, sizeof s_names, "%s/%s/%s/%s/%s/%s", qm_aes_impl_get()->name,
           qm_ghash_impl_get()->name, g != nullptr ? g->name : "two-pass",
           qm_sha256_impl_get()->name, qm_chacha_impl_get()->name,
           qm_poly1305_impl_get()->name);
  return s_names;
}
