// Global state, first-use defaults, the last-error text and the event log ring.
#include "server/log.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "quelmo.h"
#include "server/state.h"
#include "server/version.h"

// Holds the library's shared state and keeps the newest 256 log lines in a ring that the exported
// readers copy from. One pthread_once creates both mutexes, so each function that locks one runs
// it first. G is guarded by G.mutex while the ring has a mutex of its own, so logging takes no
// lock on G.
qm_state G;

static pthread_once_t s_once = PTHREAD_ONCE_INIT;
static char s_err[ERR_TEXT_SIZE];
static pthread_mutex_t LOGMU;
static char s_logring[LOG_RING_LINES][LOG_LINE_SIZE];
static int32_t s_loghead;
static int32_t s_logn;
static int32_t s_logstderr;
static char s_ret[1024];

static void once_cb() {
  pthread_mutex_init(&G.mutex, nullptr);
  pthread_mutex_init(&LOGMU, nullptr);
}

// Defaults are written only while G.initialised is zero, so repeated calls keep limits that were
// changed in between.
void g_init() {
  pthread_once(&s_once, once_cb);
  pthread_mutex_lock(&G.mutex);
  if (!G.initialised) {
    G.initialised = 1;
    G.exec_timeout_ms = QUELMO_DEFAULT_EXEC_TIMEOUT_MS;
    G.exec_output_cap = QUELMO_DEFAULT_EXEC_OUTPUT_CAP;
    G.max_conns = QUELMO_DEFAULT_MAX_CONNS;
    G.idle_timeout_s = QUELMO_DEFAULT_IDLE_TIMEOUT_S;
    G.login_grace_s = QUELMO_DEFAULT_LOGIN_GRACE_S;
    G.rekey_bytes = QUELMO_DEFAULT_REKEY_BYTES;
    G.rekey_seconds = QUELMO_DEFAULT_REKEY_SECONDS;
  }
  pthread_mutex_unlock(&G.mutex);
}

void set_err(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(s_err, sizeof s_err, fmt, ap);
  va_end(ap);
}

void slog(const char *fmt, ...) {
  char line[LOG_LINE_SIZE];
  // Zeroed because the whole array is copied into the ring, including the bytes after a short
  // text.
  memset(line, 0, sizeof line);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);

  pthread_once(&s_once, once_cb);
  pthread_mutex_lock(&LOGMU);
  // The write slot is head plus count. With the ring full, head 5 gives (5 + 256) % 256 = 5, the
  // oldest line, which is overwritten; head then moves to 6.
  memcpy(s_logring[(s_loghead + s_logn) % LOG_RING_LINES], line, sizeof line);
  if (s_logn == LOG_RING_LINES)
    s_loghead = (s_loghead + 1) % LOG_RING_LINES;
  else
    s_logn++;
  if (s_logstderr)
    fprintf(stderr, "quelmo: %s\n", line);
  pthread_mutex_unlock(&LOGMU);
}

extern "C" QUELMO_API const char *quelmo_last_error(void) {
  return s_err;
}

extern "C" QUELMO_API const char *quelmo_version(void) {
  return QM_VERSION_TEXT;
}

extern "C" QUELMO_API int32_t quelmo_log_count(void) {
  pthread_once(&s_once, once_cb);
  pthread_mutex_lock(&LOGMU);
  int32_t n = s_logn;
  pthread_mutex_unlock(&LOGMU);
  return n;
}

extern "C" QUELMO_API const char *quelmo_log_line(int32_t i) {
  pthread_once(&s_once, once_cb);
  pthread_mutex_lock(&LOGMU);
  // Index 0 is the oldest line kept; an index outside the current count gives an empty string.
  if (i >= 0 && i < s_logn)
    snprintf(s_ret, sizeof s_ret, "%s", s_logring[(s_loghead + i) % LOG_RING_LINES]);
  else
    s_ret[0] = 0;
  pthread_mutex_unlock(&LOGMU);
  return s_ret;
}

extern "C" QUELMO_API int32_t quelmo_log_to_stderr(int32_t on) {
  s_logstderr = on ? 1 : 0;
  return 0;
}
