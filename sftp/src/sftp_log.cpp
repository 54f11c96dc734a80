// Event log ring and last-error text of the SFTP companion.  The core's log
// cannot be written from outside, so this library keeps its own, in the same
// line form: at most 319 characters, client text in its log form.
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

// sftp.h brings the core's header first, so its result names are the ones used.
#include "sftp.h"
#include "quelmo_sftp.h"

#ifndef QUELMO_SFTP_VERSION
#define QUELMO_SFTP_VERSION "0"
#endif

static char s_err[512];
static pthread_mutex_t s_logmu = PTHREAD_MUTEX_INITIALIZER;
static char s_logring[SFTP_LOG_LINES][SFTP_LOG_LINE];
static int32_t s_loghead;
static int32_t s_logn;
static char s_ret[1024];

void sftp_set_err(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(s_err, sizeof s_err, fmt, ap);
  va_end(ap);
}

void sftp_log(const char *fmt, ...) {
  char line[SFTP_LOG_LINE];
  memset(line, 0, sizeof line);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  pthread_mutex_lock(&s_logmu);
  memcpy(s_logring[(s_loghead + s_logn) % SFTP_LOG_LINES], line, sizeof line);
  if (s_logn == SFTP_LOG_LINES)
    s_loghead = (s_loghead + 1) % SFTP_LOG_LINES;
  else
    s_logn++;
  pthread_mutex_unlock(&s_logmu);
}

void sftp_log_form(char *dst, const char *src, uint32_t len, uint32_t max) {
  uint32_t i = 0;
  for (; i < max && i < len && src[i]; i++) {
    uint8_t b = (uint8_t)src[i];
    dst[i] = (b < 0x20 || b == 0x7F) ? '?' : (char)b;
  }
  dst[i] = 0;
}

extern "C" QUELMO_SFTP_API const char *quelmo_sftp_last_error(void) {
  return s_err;
}

extern "C" QUELMO_SFTP_API const char *quelmo_sftp_version(void) {
  return QUELMO_SFTP_VERSION;
}

extern "C" QUELMO_SFTP_API int32_t quelmo_sftp_log_count(void) {
  pthread_mutex_lock(&s_logmu);
  int32_t n = s_logn;
  pthread_mutex_unlock(&s_logmu);
  return n;
}

extern "C" QUELMO_SFTP_API const char *quelmo_sftp_log_line(int32_t i) {
  pthread_mutex_lock(&s_logmu);
  if (i >= 0 && i < s_logn)
    snprintf(s_ret, sizeof s_ret, "%s", s_logring[(s_loghead + i) % SFTP_LOG_LINES]);
  else
    s_ret[0] = 0;
  pthread_mutex_unlock(&s_logmu);
  return s_ret;
}
