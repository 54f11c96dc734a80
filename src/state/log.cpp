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

// The ring owns its mutex, so logging needs nothing of G.
static void s_log_mutex_init() {
  pthread_mutex_init(&LOGMU, nullptr);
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
  pthread_mutex_unlock(&LOGMU);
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

extern "C" QUELMO_API int32_t quelmo_log_to_stderr(int32_t on) {
  s_logstderr = on ? 1 : 0;
  return QUELMO_OK;
}
