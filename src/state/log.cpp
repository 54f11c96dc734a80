// The last-error text, the version text and the event log ring.
#include "state/log.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "quelmo.h"
#include "state/version.h"

static char s_err[ERR_TEXT_SIZE];
static pthread_once_t s_log_once = PTHREAD_ONCE_INIT;
static pthread_mutex_t LOGMU;
static char s_logring[LOG_RING_LINES][LOG_LINE_SIZE];
static int32_t s_loghead;
static int32_t s_logn;
static int32_t s_logstderr;
static char s_ret[1024];

// The host's log callback.  A call in progress is listed (its record lives on the
// calling thread's stack) so that replacing the callback can wait for the calls of
// the old one: after quelmo_set_log_callback returns, the old user_ptr is unused.
struct log_call {
  log_call *next;
  pthread_t thread;
  uint64_t gen;
};
static pthread_cond_t s_logcv;
static quelmo_log_fn s_logfn;
static void *s_loguser;
static uint64_t s_loggen;  // raised by every replacement
static log_call *s_logcalls;
static int32_t s_logwaiters;
// Set while this thread runs the callback: lines it logs then go to the ring only,
// since passing them on would recurse.
static thread_local int32_t s_in_logfn;

// The ring owns its mutex, so logging needs nothing of G.
static void s_log_mutex_init() {
  pthread_mutex_init(&LOGMU, nullptr);
  pthread_cond_init(&s_logcv, nullptr);
}

static void s_log_lock() {
  pthread_once(&s_log_once, s_log_mutex_init);
  pthread_mutex_lock(&LOGMU);
}

void set_err(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(s_err, sizeof s_err, fmt, ap);
  va_end(ap);
}

void slog(const char *fmt, ...) {
  char line[LOG_LINE_SIZE];
  memset(line, 0, sizeof line);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);

  s_log_lock();
  memcpy(s_logring[(s_loghead + s_logn) % LOG_RING_LINES], line, sizeof line);
  if (s_logn == LOG_RING_LINES)
    s_loghead = (s_loghead + 1) % LOG_RING_LINES;
  else
    s_logn++;
  if (s_logstderr)
    fprintf(stderr, "quelmo: %s\n", line);
  quelmo_log_fn fn = s_in_logfn ? nullptr : s_logfn;
  void *user = s_loguser;
  log_call self;
  if (fn) {
    self.thread = pthread_self();
    self.gen = s_loggen;
    self.next = s_logcalls;
    s_logcalls = &self;
  }
  pthread_mutex_unlock(&LOGMU);
  if (!fn)
    return;

  // The host's code runs with no lock of the library held: it may call any function.
  s_in_logfn = 1;
  fn(line, user);
  s_in_logfn = 0;

  s_log_lock();
  for (log_call **p = &s_logcalls; *p; p = &(*p)->next)
    if (*p == &self) {
      *p = self.next;
      break;
    }
  if (s_logwaiters)
    pthread_cond_broadcast(&s_logcv);
  pthread_mutex_unlock(&LOGMU);
}

// A call of an older callback on another thread than this one.
static int s_old_call_running(uint64_t gen) {
  for (log_call *c = s_logcalls; c; c = c->next)
    if (c->gen < gen && !pthread_equal(c->thread, pthread_self()))
      return 1;
  return 0;
}

void log_form(char *dst, const char *src, uint64_t max) {
  uint64_t i = 0;
  for (; i < max && src[i]; i++) {
    uint8_t b = (uint8_t)src[i];
    dst[i] = (b < 0x20 || b == 0x7F) ? '?' : (char)b;
  }
  dst[i] = 0;
}

extern "C" QUELMO_API const char *quelmo_last_error(void) {
  return s_err;
}

extern "C" QUELMO_API const char *quelmo_version(void) {
  return QM_VERSION_TEXT;
}

extern "C" QUELMO_API int32_t quelmo_log_count(void) {
  s_log_lock();
  int32_t n = s_logn;
  pthread_mutex_unlock(&LOGMU);
  return n;
}

extern "C" QUELMO_API const char *quelmo_log_line(int32_t i) {
  s_log_lock();
  if (i >= 0 && i < s_logn)
    snprintf(s_ret, sizeof s_ret, "%s", s_logring[(s_loghead + i) % LOG_RING_LINES]);
  else
    s_ret[0] = 0;
  pthread_mutex_unlock(&LOGMU);
  return s_ret;
}

extern "C" QUELMO_API int32_t quelmo_set_log_callback(quelmo_log_fn fn, void *user_ptr) {
  s_log_lock();
  s_logfn = fn;
  s_loguser = fn ? user_ptr : nullptr;
  uint64_t gen = ++s_loggen;
  // Only calls that started before the replacement can still use the old pair;
  // new ones take the new pair, so this wait ends.  The caller's own call (a
  // callback replacing itself) is not waited for: it would never end.
  s_logwaiters++;
  while (s_old_call_running(gen))
    pthread_cond_wait(&s_logcv, &LOGMU);
  s_logwaiters--;
  pthread_mutex_unlock(&LOGMU);
  return QUELMO_OK;
}

extern "C" QUELMO_API int32_t quelmo_log_to_stderr(int32_t on) {
  s_logstderr = on ? 1 : 0;
  return QUELMO_OK;
}
