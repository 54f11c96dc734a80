// Subsystem registry and its exported functions.
#include "state/subsys.h"

#include <pthread.h>
#include <string.h>

#include "state/log.h"

enum {
  SUBSYS_NAME_MAX = 63,
  // A level at the channel's output limit would never be passed.
  SUBSYS_DRAIN_LEVEL_MAX = 16777216,
};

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

// Writes the callbacks of `from` (its name aside) into the entry called name,
// appending one when there is none. 0, or -5 when the table is full.
static int32_t subsys_store(const char *name, const subsys_entry *from) {
  int32_t rc = QUELMO_OK;
  pthread_mutex_lock(&G.mutex);
  int32_t i = subsys_find(name);
  if (i < 0 && G.subsystem_count >= QM_MAX_SUBSYS) {
    rc = QUELMO_ERR_ROOM;
  } else {
    if (i < 0)
      i = G.subsystem_count++;
    subsys_entry *e = &G.subsystems[i];
    *e = *from;
    memcpy(e->name, name, strlen(name) + 1);
  }
  pthread_mutex_unlock(&G.mutex);
  return rc;
}

static int subsys_name_ok(const char *name) {
  return name && name[0] != 0 && strlen(name) <= SUBSYS_NAME_MAX;
}

extern "C" QUELMO_API int32_t quelmo_register_subsystem(const char *name,
                                                        quelmo_subsys_open_fn open_cb,
                                                        quelmo_subsys_data_fn data_cb,
                                                        quelmo_subsys_close_fn close_cb,
                                                        void *user_ptr) {
  g_init();
  if (!subsys_name_ok(name) || !open_cb || !data_cb) {
    set_err("register_subsystem: bad argument");
    return QUELMO_ERR_ARG;
  }
  // No drain callback and no level: channels of this registration behave as
  // they always have, whatever the name carried before.
  subsys_entry e;
  memset(&e, 0, sizeof e);
  e.open_cb = open_cb;
  e.data_cb = data_cb;
  e.close_cb = close_cb;
  e.user_ptr = user_ptr;
  int32_t rc = subsys_store(name, &e);
  if (rc != QUELMO_OK)
    set_err("register_subsystem: table full");
  return rc;
}

// The ops as this version knows them. A host built against a later header
// passes a larger size; its extra members must be zero, since they would ask
// for something this version cannot do.
static int32_t subsys_ops_read(const quelmo_subsys_ops *ops, quelmo_subsys_ops *out) {
  const uint32_t known = (uint32_t)sizeof(quelmo_subsys_ops);
  if (ops->size < known) {
    set_err("register_subsystem_ops: ops size %u below %u", ops->size, known);
    return QUELMO_ERR_ARG;
  }
  const uint8_t *extra = (const uint8_t *)ops + known;
  for (uint32_t k = 0; k < ops->size - known; k++)
    if (extra[k] != 0) {
      set_err("register_subsystem_ops: ops size %u: members past byte %u are not zero", ops->size,
              known);
      return QUELMO_ERR_ARG;
    }
  *out = *ops;
  return QUELMO_OK;
}

extern "C" QUELMO_API int32_t quelmo_register_subsystem_ops(const char *name,
                                                            const quelmo_subsys_ops *ops,
                                                            void *user_ptr) {
  g_init();
  if (!subsys_name_ok(name)) {
    set_err("register_subsystem_ops: bad name");
    return QUELMO_ERR_ARG;
  }
  if (!ops) {
    set_err("register_subsystem_ops: ops is NULL");
    return QUELMO_ERR_ARG;
  }
  quelmo_subsys_ops o;
  if (subsys_ops_read(ops, &o) != QUELMO_OK)
    return QUELMO_ERR_ARG;
  if (!o.open_cb || !o.data_cb) {
    set_err("register_subsystem_ops: %s is NULL", o.open_cb ? "data_cb" : "open_cb");
    return QUELMO_ERR_ARG;
  }
  if (o.drain_level > SUBSYS_DRAIN_LEVEL_MAX) {
    set_err("register_subsystem_ops: drain_level %u above %u", o.drain_level,
            (unsigned)SUBSYS_DRAIN_LEVEL_MAX);
    return QUELMO_ERR_ARG;
  }
  subsys_entry e;
  memset(&e, 0, sizeof e);
  e.open_cb = o.open_cb;
  e.data_cb = o.data_cb;
  e.close_cb = o.close_cb;
  e.user_ptr = user_ptr;
  e.drain_cb = o.drain_cb;
  e.drain_level = o.drain_level ? o.drain_level : QUELMO_DEFAULT_DRAIN_LEVEL;
  int32_t rc = subsys_store(name, &e);
  if (rc != QUELMO_OK)
    set_err("register_subsystem_ops: table full");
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
