// The global record G, its once-per-process mutexes and the first-use defaults.
#include "state/state.h"

#include <pthread.h>

#include "quelmo.h"

// Holds the library's shared record and prepares it on demand: g_init creates the mutex through
// pthread_once before locking it, so threads making their first calls together set it up once.
qm_state G;

static pthread_once_t s_once = PTHREAD_ONCE_INIT;

static void once_cb() {
  pthread_mutex_init(&G.mutex, nullptr);
}

void g_once() {
  pthread_once(&s_once, once_cb);
}

void g_init() {
  g_once();
  pthread_mutex_lock(&G.mutex);
  // Tested under the mutex, so a later call cannot write the defaults over a setter's value.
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
