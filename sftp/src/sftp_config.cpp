// The table of served directories and the subsystem registration.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// sftp.h brings the core's header first, so its result names are the ones used.
#include "sftp.h"
#include "quelmo_sftp.h"

// Pinned when added: requests walk down from fd, so renaming something onto
// path later (a link to /, planted by a client who can write in an enclosing
// folder) does not re-point the directory.
struct sftp_dir {
  char name[SFTP_NAME_MAX + 1];
  char path[SFTP_PATH_MAX + 1];  // compared with the pin, never followed
  int32_t writable;
  char user[SFTP_USER_MAX + 1];  // "" for every user
  int fd;                        // O_PATH, close-on-exec
  dev_t dev;
  ino_t ino;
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
  // "~" at the top of a path is the user's home, never a folder's name.
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strcmp(name, "~") != 0;
}

static int user_visible(const sftp_dir *d, const char *user) {
  return d->user[0] == 0 || (user && strcmp(d->user, user) == 0);
}

// The entry of name that user sees, copied into out; -1 when there is none.
static int32_t view_locked(const char *name, uint32_t len, const char *user, sftp_dir_view *out) {
  int32_t i = find_locked(name, len);
  if (i < 0 || !user_visible(&s_dirs[i], user))
    return -1;
  memcpy(out->name, s_dirs[i].name, sizeof out->name);
  memcpy(out->path, s_dirs[i].path, sizeof out->path);
  out->writable = s_dirs[i].writable;
  return i;
}

int sftp_dir_lookup(const char *name, uint32_t len, const char *user, sftp_dir_view *out) {
  pthread_mutex_lock(&s_mu);
  int32_t i = view_locked(name, len, user, out);
  pthread_mutex_unlock(&s_mu);
  return i >= 0 ? 0 : -1;
}

int sftp_dir_open(const char *name, uint32_t len, const char *user, sftp_dir_view *out) {
  int fd = SFTP_DIR_NONE;
  dev_t dev = 0;
  ino_t ino = 0;
  pthread_mutex_lock(&s_mu);
  int32_t i = view_locked(name, len, user, out);
  if (i >= 0) {
    // A copy of its own: the host may remove the directory meanwhile.
    fd = fcntl(s_dirs[i].fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
      fd = SFTP_DIR_MOVED;
    dev = s_dirs[i].dev;
    ino = s_dirs[i].ino;
  }
  pthread_mutex_unlock(&s_mu);
  if (fd < 0)
    return fd;
  struct stat st;
  if (stat(out->path, &st) != 0 || st.st_dev != dev || st.st_ino != ino) {
    close(fd);
    return SFTP_DIR_MOVED;
  }
  return fd;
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
  int fd = open(path, O_PATH | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0)
      close(fd);
    sftp_set_err("add_dir: path does not exist");
    return QUELMO_ERR_OS;
  }
  if (!S_ISDIR(st.st_mode)) {
    close(fd);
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
    d->fd = fd;
    d->dev = st.st_dev;
    d->ino = st.st_ino;
    fd = -1;
  }
  pthread_mutex_unlock(&s_mu);
  if (fd >= 0)
    close(fd);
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
  int fd = -1;
  if (i >= 0) {
    fd = s_dirs[i].fd;
    memmove(&s_dirs[i], &s_dirs[i + 1], (size_t)(s_ndirs - i - 1) * sizeof(sftp_dir));
    s_ndirs--;
    memset(&s_dirs[s_ndirs], 0, sizeof(sftp_dir));
  }
  pthread_mutex_unlock(&s_mu);
  // Requests in flight hold their own copies.
  if (fd >= 0)
    close(fd);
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

// ---- home folders and the per-user handle budget ----
// Kept apart from the folder table above: they share only its mutex.

int sftp_dir_home(const char *user, char name[SFTP_NAME_MAX + 1]) {
  int rc = -1;
  pthread_mutex_lock(&s_mu);
  for (int32_t i = 0; i < s_ndirs && rc != 0; i++)
    if (s_dirs[i].user[0] != 0 && user && strcmp(s_dirs[i].user, user) == 0) {
      memcpy(name, s_dirs[i].name, SFTP_NAME_MAX + 1);
      rc = 0;
    }
  pthread_mutex_unlock(&s_mu);
  return rc;
}

struct sftp_budget_row {
  char user[SFTP_USER_MAX + 1];
  int32_t held;    // 0: the row is free
  int32_t warned;  // a refusal was logged since the user last had room
};

static sftp_budget_row s_budget[SFTP_BUDGET_USERS];
static int32_t s_budget_table_warned;

int sftp_budget_take(const char *user, int *first) {
  const char *u = user ? user : "";
  int rc = SFTP_BUDGET_TABLE_FULL;
  *first = 0;
  pthread_mutex_lock(&s_mu);
  sftp_budget_row *row = nullptr, *spare = nullptr;
  for (sftp_budget_row &b : s_budget) {
    if (b.held > 0 && strcmp(b.user, u) == 0) {
      row = &b;
      break;
    }
    if (b.held == 0 && !spare)
      spare = &b;
  }
  if (!row && spare) {
    row = spare;
    snprintf(row->user, sizeof row->user, "%s", u);
    row->warned = 0;
  }
  if (!row) {
    *first = !s_budget_table_warned;
    s_budget_table_warned = 1;
  } else if (row->held >= SFTP_USER_HANDLES) {
    *first = !row->warned;
    row->warned = 1;
    rc = SFTP_BUDGET_USER_FULL;
  } else {
    row->held++;
    rc = SFTP_BUDGET_TAKEN;
  }
  pthread_mutex_unlock(&s_mu);
  return rc;
}

void sftp_budget_give(const char *user) {
  const char *u = user ? user : "";
  pthread_mutex_lock(&s_mu);
  for (sftp_budget_row &b : s_budget)
    if (b.held > 0 && strcmp(b.user, u) == 0) {
      b.held--;
      b.warned = 0;
      if (b.held == 0)
        s_budget_table_warned = 0;
      break;
    }
  pthread_mutex_unlock(&s_mu);
}
