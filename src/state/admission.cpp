// Client allow-list, pre-authentication token buckets and the failure lockout.
#include "state/admission.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "plat/plat.h"
#include "state/log.h"
#include "state/state.h"

// Decides from a client's 16-byte address whether it may connect, how fast, and how failed logins
// slow it down or shut it out. Three fixed tables in G hold the state: address rules, token
// buckets and failure counts, all guarded by G.mutex. Loopback passes the first two checks without
// touching their tables. When the bucket or failure table is full, the entry with the oldest time
// is reused, so callers compare the address before trusting what a select function returned. The
// variants ending in _at take the time as an argument; the others pass the platform clock.
enum {
  CIDR_ARG_MAX = 80,
  RATE_BUCKET = 40,
  RATE_PER_SEC = 20,
  LOCKOUT_THRESHOLD = 30,
};
static const uint64_t RATE_IDLE_RESET_MS = 3600000;
static const uint64_t FAIL_WINDOW_MS = 600000;

static const uint8_t V4_MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int ip_is_loopback(const uint8_t a[16]) {
  static const uint8_t v6_loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (memcmp(a, v6_loop, 16) == 0)
    return 1;
  return memcmp(a, V4_MAPPED_PREFIX, 12) == 0 && a[12] == 127;
}

// ---- allow-list ----

static int prefix_matches(const uint8_t *rule, const uint8_t *a, int32_t bits) {
  int i = 0;
  for (; bits >= 8; bits -= 8, i++)
    if (rule[i] != a[i])
      return 0;
  // Returning here also keeps a 128-bit rule from reading a seventeenth byte.
  if (bits == 0)
    return 1;
  uint8_t mask = (uint8_t)(0xFF << (8 - bits));
  return (rule[i] & mask) == (a[i] & mask);
}

int addr_allowed(const uint8_t a[16]) {
  if (ip_is_loopback(a))
    return 1;
  // Stays 0 for an empty list, so without rules only loopback is allowed.
  int ok = 0;
  pthread_mutex_lock(&G.mutex);
  for (int32_t i = 0; i < G.cidr_count && !ok; i++)
    ok = prefix_matches(G.cidr_rules[i].addr, a, G.cidr_rules[i].prefix_bits);
  pthread_mutex_unlock(&G.mutex);
  return ok;
}

// Only plain decimal digits make a prefix: a typo such as "/x" must not become /0.
static int parse_prefix(const char *p, int32_t *out) {
  // A slash with nothing after it is an error, not a rule for the full address.
  if (*p == 0)
    return -1;
  int32_t v = 0;
  for (; *p; p++) {
    if (*p < '0' || *p > '9')
      return -1;
    if (v <= 1000)  // anything larger is out of range anyway; stop before overflow
      v = v * 10 + (*p - '0');
  }
  *out = v;
  return 0;
}

int ip_parse_cidr(const char *s, cidr_rule *out, char *msg, uint64_t msg_size) {
  if (!s || strlen(s) >= CIDR_ARG_MAX) {
    snprintf(msg, msg_size, "cidr: bad argument");
    return -1;
  }
  char addr_text[CIDR_ARG_MAX];
  snprintf(addr_text, sizeof addr_text, "%s", s);
  char *slash = strchr(addr_text, '/');
  const char *prefix_text = nullptr;
  if (slash) {
    *slash = 0;
    prefix_text = slash + 1;
  }

  uint8_t addr[16];
  int32_t max_bits;
  // The IPv4 parse fills only the last four bytes, so the mapped prefix must already be in place;
  // an IPv6 parse overwrites all sixteen.
  memcpy(addr, V4_MAPPED_PREFIX, 12);
  if (inet_pton(AF_INET, addr_text, addr + 12) == 1) {
    max_bits = 32;
  } else if (inet_pton(AF_INET6, addr_text, addr) == 1) {
    max_bits = 128;
  } else {
    snprintf(msg, msg_size, "cidr: bad address '%s'", addr_text);
    return -1;
  }

  int32_t bits = max_bits;
  if (prefix_text && (parse_prefix(prefix_text, &bits) != 0 || bits > max_bits)) {
    snprintf(msg, msg_size, "cidr: bad prefix length");
    return -1;
  }
  memcpy(out->addr, addr, 16);
  out->prefix_bits = max_bits == 32 ? bits + 96 : bits;
  return 0;
}

extern "C" QUELMO_API int32_t quelmo_allow_cidr(const char *cidr) {
  g_init();
  cidr_rule rule;
  char msg[128];
  if (ip_parse_cidr(cidr, &rule, msg, sizeof msg) != 0) {
    set_err("%s", msg);
    return QUELMO_ERR_ARG;
  }
  pthread_mutex_lock(&G.mutex);
  if (G.cidr_count >= QM_MAX_CIDR) {
    pthread_mutex_unlock(&G.mutex);
    set_err("cidr: table full");
    return QUELMO_ERR_ROOM;
  }
  G.cidr_rules[G.cidr_count++] = rule;
  pthread_mutex_unlock(&G.mutex);
  return QUELMO_OK;
}

extern "C" QUELMO_API int32_t quelmo_clear_cidr(void) {
  g_init();
  pthread_mutex_lock(&G.mutex);
  memset(G.cidr_rules, 0, sizeof G.cidr_rules);
  G.cidr_count = 0;
  pthread_mutex_unlock(&G.mutex);
  return QUELMO_OK;
}

// ---- rate limit ----

static rate_entry *rate_select(const uint8_t a[16]) {
  // Caller holds G.mutex. An exact match wins, then the first free entry, then the one used
  // longest ago, which still carries another client's address and tokens.
  rate_entry *free_e = nullptr, *oldest = &G.rate_table[0];
  for (int i = 0; i < QM_RATE_TABLE; i++) {
    rate_entry *e = &G.rate_table[i];
    if (e->in_use && memcmp(e->addr, a, 16) == 0)
      return e;
    if (!e->in_use && !free_e)
      free_e = e;
    if (e->last_ms < oldest->last_ms)
      oldest = e;
  }
  return free_e ? free_e : oldest;
}

int ip_rate_allow_at(const uint8_t a[16], uint64_t now) {
  if (ip_is_loopback(a))
    return 1;
  pthread_mutex_lock(&G.mutex);
  rate_entry *e = rate_select(a);
  // The first test keeps the unsigned subtraction from wrapping when the clock reads earlier than
  // the last visit.
  int idle = now > e->last_ms && now - e->last_ms > RATE_IDLE_RESET_MS;
  // A new, taken-over or long-idle entry starts with a full bucket, so a first burst of 40 is
  // admitted.
  if (!e->in_use || memcmp(e->addr, a, 16) != 0 || idle) {
    memcpy(e->addr, a, 16);
    e->tokens = RATE_BUCKET;
    e->in_use = 1;
  }
  if (now > e->last_ms) {
    // One token is earned per 50 ms: a gap of 120 ms gives 120 * 20 / 1000 = 2.
    uint64_t n = (now - e->last_ms) * RATE_PER_SEC / 1000;
    if (n >= 1) {
      // Capped before the cast, since a long gap can yield a count too large for int32_t.
      e->tokens += (int32_t)(n < (uint64_t)RATE_BUCKET ? n : (uint64_t)RATE_BUCKET);
      if (e->tokens > RATE_BUCKET)
        e->tokens = RATE_BUCKET;
    }
  }
  int admit = e->tokens > 0;
  if (admit)
    e->tokens--;
  else
    G.rate_refused_total++;
  e->last_ms = now;
  pthread_mutex_unlock(&G.mutex);
  return admit;
}

int ip_rate_allow(const uint8_t a[16]) {
  return ip_rate_allow_at(a, plat_now_ms());
}

extern "C" QUELMO_API int64_t quelmo_rate_refused(void) {
  g_init();
  pthread_mutex_lock(&G.mutex);
  int64_t n = G.rate_refused_total;
  pthread_mutex_unlock(&G.mutex);
  return n;
}

// ---- failure lockout ----

// Caller holds the mutex. The live entry of a, or null.
static fail_entry *fail_find(const uint8_t a[16]) {
  for (int i = 0; i < QM_FAIL_TABLE; i++) {
    fail_entry *e = &G.fail_table[i];
    if (e->failures != 0 && memcmp(e->addr, a, 16) == 0)
      return e;
  }
  return nullptr;
}

static fail_entry *fail_select(const uint8_t a[16]) {
  fail_entry *e = fail_find(a);
  if (e)
    return e;
  // A failure count of zero marks a free entry; with none free, the address whose last failure is
  // oldest loses its count.
  fail_entry *oldest = &G.fail_table[0];
  for (int i = 0; i < QM_FAIL_TABLE; i++) {
    if (G.fail_table[i].failures == 0)
      return &G.fail_table[i];
    if (G.fail_table[i].last_fail_ms < oldest->last_fail_ms)
      oldest = &G.fail_table[i];
  }
  return oldest;
}

void ip_note_fail_at(const uint8_t a[16], uint64_t now) {
  pthread_mutex_lock(&G.mutex);
  fail_entry *e = fail_select(a);
  // The window runs from the latest failure, not the first, so failures spaced under ten minutes
  // apart keep adding up.
  int stale = now > e->last_fail_ms && now - e->last_fail_ms > FAIL_WINDOW_MS;
  if (memcmp(e->addr, a, 16) != 0 || stale) {
    memcpy(e->addr, a, 16);
    e->failures = 1;
  } else {
    e->failures++;
  }
  e->last_fail_ms = now;
  pthread_mutex_unlock(&G.mutex);
}

void ip_note_fail(const uint8_t a[16]) {
  ip_note_fail_at(a, plat_now_ms());
}

int32_t ip_backoff_ms(const uint8_t a[16]) {
  pthread_mutex_lock(&G.mutex);
  fail_entry *e = fail_find(a);
  int32_t f = e ? e->failures : 0;
  pthread_mutex_unlock(&G.mutex);
  if (f < 2)
    return 0;
  // The delay doubles from the second failure: 100, 200, 400 and 800 ms for counts 2 to 5, then a
  // flat 2000.
  if (f <= 5)
    return 100 << (f - 2);
  return 2000;
}

int ip_locked_at(const uint8_t a[16], uint64_t now) {
  pthread_mutex_lock(&G.mutex);
  fail_entry *e = fail_find(a);
  // With 30 failures, the last at 1000000 ms, the address is locked until 1600000. A clock that
  // reads earlier than the last failure keeps the lock.
  int locked = e && e->failures >= LOCKOUT_THRESHOLD &&
               (now < e->last_fail_ms || now - e->last_fail_ms < FAIL_WINDOW_MS);
  pthread_mutex_unlock(&G.mutex);
  return locked;
}

int ip_locked(const uint8_t a[16]) {
  return ip_locked_at(a, plat_now_ms());
}
