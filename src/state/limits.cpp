// Setters of the connection and rekey limits. g_init writes their defaults; the accept
// thread and each connection's housekeeping tick read the values.
#include "quelmo.h"
#include "state/log.h"
#include "state/state.h"

extern "C" QUELMO_API int32_t quelmo_set_limits(int32_t max_conns, int32_t idle_timeout_s,
                                                int32_t login_grace_s) {
  g_init();
  if (max_conns < 1 || max_conns > 1024 || idle_timeout_s < 0 || login_grace_s < 0) {
    set_err("set_limits: out of range");
    return QUELMO_ERR_ARG;
  }
  pthread_mutex_lock(&G.mutex);
  G.max_conns = max_conns;
  G.idle_timeout_s = idle_timeout_s;
  G.login_grace_s = login_grace_s;
  pthread_mutex_unlock(&G.mutex);
  return QUELMO_OK;
}

extern "C" QUELMO_API int32_t quelmo_set_rekey_limits(int64_t bytes, int32_t seconds) {
  g_init();
  if (bytes < 0 || (bytes > 0 && bytes < 16384) || seconds < 0) {
    set_err("set_rekey_limits: out of range (bytes 0 or >= 16384)");
    return QUELMO_ERR_ARG;
  }
  pthread_mutex_lock(&G.mutex);
  G.rekey_bytes = bytes;
  G.rekey_seconds = seconds;
  pthread_mutex_unlock(&G.mutex);
  return QUELMO_OK;
}
