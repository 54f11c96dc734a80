// Subsystem registry and its exported functions.
#include "state/subsys.h"

#include <pthread.h>
#include <string.h>

#include "state/log.h"

enum { SUBSYS_NAME_MAX = 63 };

int32_t subsys_find(const char *name) {
  for (int32_t i = 0; i < G.subsystem_count; i++)
    if (strcmp(G.subsystems[i].name, name) == 0)
      return i;
  return -1;
}

int32_t subsys_fetch(const char *name, int32_t index, subsys_entry *out) {
  memset(out, 0, sizeof *out);
  pthread_mutex_lock(&G.mutex);
  int32_t at = name ? subsys_find(name) : index;
  if (at >= 0 && at < G.subsystem_count)
    *out = G.subsystems[at];
  else
    at = -1;
  pthread_mutex_unlock(&G.mutex);
  return at;
}

static void subsys_set(subsys_entry *e, quelmo_subsys_open_fn open_cb,
                       quelmo_subsys_data_fn data_cb, quelmo_subsys_close_fn close_cb,
                       void *user_ptr) {
  e->open_cb = open_cb;
  e->data_cb = data_cb;
  e->close_cb = close_cb;
  e->user_ptr = user_ptr;
}

extern "C" QUELMO_API int32_t quelmo_register_subsystem(const char *name,
                                                        quelmo_subsys_open_fn open_cb,
                                                        quelmo_subsys_data_fn data_cb,
                                                        quelmo_subsys_close_fn close_cb,
                                                        void *user_ptr) {
  g_init();
  if (!name || name[0] == 0 || strlen(name) > SUBSYS_NAME_MAX || !open_cb || !data_cb) {
    set_err("register_subsystem: bad argument");
    return QUELMO_ERR_ARG;
  }
  int32_t rc = QUELMO_OK;
  pthread_mutex_lock(&G.mutex);
  int32_t i = subsys_find(name);
  if (i >= 0) {
    subsys_set(&G.subsystems[i], open_cb, data_cb, close_cb, user_ptr);
  } else if (G.subsystem_count >= QM_MAX_SUBSYS) {
    rc = QUELMO_ERR_ROOM;
  } else {
    subsys_entry *e = &G.subsystems[G.subsystem_count++];
    memset(e, 0, sizeof *e);
    memcpy(e->name, name, strlen(name) + 1);
    subsys_set(e, open_cb, data_cb, close_cb, user_ptr);
  }
  pthread_mutex_unlock(&G.mutex);
  if (rc != QUELMO_OK)
    set_err("register_subsystem: table full");
  return rc;
}

extern "C" QUELMO_API int32_t quelmo_unregister_subsystem(const char *name) {
  g_init();
  if (!name)
    return QUELMO_ERR_ARG;
  pthread_mutex_lock(&G.mutex);
  if (G.running) {
    pthread_mutex_unlock(&G.mutex);
    set_err("unregister_subsystem: stop the server first");
    return QUELMO_ERR_STATE;
  }
  // Positions must not shift under a connection that outlived the stop: its
  // channels may still call the callbacks.
  if (G.live_conns > 0) {
    pthread_mutex_unlock(&G.mutex);
    set_err("unregister_subsystem: previous connections still closing");
    return QUELMO_ERR_STATE;
  }
  int32_t i = subsys_find(name);
  if (i < 0) {
    pthread_mutex_unlock(&G.mutex);
    set_err("unregister_subsystem: not registered");
    return QUELMO_ERR_NOENT;
  }
  memmove(&G.subsystems[i], &G.subsystems[i + 1],
          (size_t)(G.subsystem_count - i - 1) * sizeof(subsys_entry));
  G.subsystem_count--;
  memset(&G.subsystems[G.subsystem_count], 0, sizeof(subsys_entry));
  pthread_mutex_unlock(&G.mutex);
  return QUELMO_OK;
}
