// The table of served directories and the subsystem registration.
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>

// sftp.h brings the core's header first, so its result names are the ones used.
#include "sftp.h"
#include "quelmo_sftp.h"

struct sftp_dir {
  char name[SFTP_NAME_MAX + 1];
  char path[SFTP_PATH_MAX + 1];
  int32_t writable;
  char user[SFTP_USER_MAX + 1];  // "" for every user
};

static pthread_mutex_t s_mu = PTHREAD_MUTEX_INITIALIZER;
static sftp_dir s_dirs[SFTP_MAX_DIRS];
static int32_t s_ndirs;

static int32_t find_locked(const char *name, uint32_t len) {
  for (int32_t i = 0; i < s_ndirs; i++)
    if (strlen(s_dirs[i].name) == len && memcmp(s_dirs[i].name, name, len) == 0)
      return i;
  return -1;
}

static int name_ok(const char *name) {
  if (!name || name[0] == 0 || strlen(name) > SFTP_NAME_MAX)
    return 0;
  if (strchr(name, '/') || strchr(name, '\\'))
    return 0;
  for (const char *p = name; *p; p++)
    if ((uint8_t)*p < 0x20 || (uint8_t)*p == 0x7F)
      return 0;
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

static int user_visible(const sftp_dir *d, const char *user) {
  return d->user[0] == 0 || (user && strcmp(d->user, user) == 0);
}

int sftp_dir_lookup(const char *name, uint32_t len, const char *user, sftp_dir_view *out) {
  int rc = -1;
  pthread_mutex_lock(&s_mu);
  int32_t i = find_locked(name, len);
  if (i >= 0 && user_visible(&s_dirs[i], user)) {
    memcpy(out->name, s_dirs[i].name, sizeof out->name);
    memcpy(out->path, s_dirs[i].path, sizeof out->path);
    out->writable = s_dirs[i].writable;
    rc = 0;
  }
  pthread_mutex_unlock(&s_mu);
  return rc;
}

int32_t sftp_dir_visible(const char *user, char names[][SFTP_NAME_MAX + 1], int32_t max) {
  int32_t n = 0;
  pthread_mutex_lock(&s_mu);
  for (int32_t i = 0; i < s_ndirs && n < max; i++)
    if (user_visible(&s_dirs[i], user))
      memcpy(names[n++], s_dirs[i].name, SFTP_NAME_MAX + 1);
  pthread_mutex_unlock(&s_mu);
  return n;
}

extern "C" QUELMO_SFTP_API int32_t quelmo_sftp_add_dir(const char *name, const char *path,
                                                       int32_t flags, const char *user) {
  int all = !user || user[0] == 0 || strcmp(user, "*") == 0;
  if (!name_ok(name) || !path || path[0] == 0 || strlen(path) > SFTP_PATH_MAX ||
      (flags & ~QUELMO_SFTP_WRITE) != 0 || (!all && strlen(user) > SFTP_USER_MAX)) {
    sftp_set_err("add_dir: bad argument");
    return QUELMO_ERR_ARG;
  }
  struct stat st;
  if (stat(path, &st) != 0) {
    sftp_set_err("add_dir: path does not exist");
    return QUELMO_ERR_OS;
  }
  if (!S_ISDIR(st.st_mode)) {
    sftp_set_err("add_dir: not a directory");
    return QUELMO_ERR_ARG;
  }
  int32_t rc = QUELMO_OK;
  pthread_mutex_lock(&s_mu);
  if (find_locked(name, (uint32_t)strlen(name)) >= 0) {
    rc = QUELMO_ERR_STATE;
  } else if (s_ndirs >= SFTP_MAX_DIRS) {
    rc = QUELMO_ERR_ROOM;
  } else {
    sftp_dir *d = &s_dirs[s_ndirs++];
    memset(d, 0, sizeof *d);
    memcpy(d->name, name, strlen(name) + 1);
    memcpy(d->path, path, strlen(path) + 1);
    d->writable = (flags & QUELMO_SFTP_WRITE) ? 1 : 0;
    if (!all)
      memcpy(d->user, user, strlen(user) + 1);
  }
  pthread_mutex_unlock(&s_mu);
  if (rc == QUELMO_ERR_STATE)
    sftp_set_err("add_dir: name exists");
  else if (rc == QUELMO_ERR_ROOM)
    sftp_set_err("add_dir: table full");
  return rc;
}

extern "C" QUELMO_SFTP_API int32_t quelmo_sftp_remove_dir(const char *name) {
  if (!name)
    return QUELMO_ERR_ARG;
  pthread_mutex_lock(&s_mu);
  int32_t i = find_locked(name, (uint32_t)strlen(name));
  if (i >= 0) {
    memmove(&s_dirs[i], &s_dirs[i + 1], (size_t)(s_ndirs - i - 1) * sizeof(sftp_dir));
    s_ndirs--;
    memset(&s_dirs[s_ndirs], 0, sizeof(sftp_dir));
  }
  pthread_mutex_unlock(&s_mu);
  if (i < 0) {
    sftp_set_err("remove_dir: no such directory");
    return QUELMO_ERR_NOENT;
  }
  return QUELMO_OK;
}

extern "C" QUELMO_SFTP_API int32_t quelmo_sftp_dir_count(void) {
  pthread_mutex_lock(&s_mu);
  int32_t n = s_ndirs;
  pthread_mutex_unlock(&s_mu);
  return n;
}

extern "C" QUELMO_SFTP_API int32_t quelmo_sftp_register(const char *subsystem_name) {
  int32_t rc = sftp_host_register(subsystem_name);
  if (rc != QUELMO_OK)
    sftp_set_err("register: %s", quelmo_last_error());
  return rc;
}

extern "C" QUELMO_SFTP_API int32_t quelmo_sftp_unregister(const char *subsystem_name) {
  if (!subsystem_name)
    return QUELMO_ERR_ARG;
  int32_t rc = quelmo_unregister_subsystem(subsystem_name);
  if (rc != QUELMO_OK)
    sftp_set_err("unregister: %s", quelmo_last_error());
  return rc;
}
