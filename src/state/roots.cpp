// Share-root table and its exported functions.
#include "state/roots.h"

#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state/log.h"

// Keeps the table of named folders or files that can be shared, each pinned by an open descriptor.
// Adding checks the arguments and opens the path before taking G.mutex, then checks for duplicates
// and room and inserts under that one lock. The table owns the descriptor from insertion until
// removal closes it. Live entries stay packed at the front, so a position is valid only while the
// mutex is held.
enum { ROOT_NAME_MAX = 63, ROOT_PATH_MAX = 1023 };

int32_t root_find(const char *name) {
  for (int32_t i = 0; i < G.root_count; i++)
    if (strcmp(G.roots[i].name, name) == 0)
      return i;
  return -1;
}

// A name must be a single path component, hence no slash of either kind and neither of the dot
// names.
int root_name_ok(const char *name) {
  if (!name || name[0] == 0 || strlen(name) > ROOT_NAME_MAX)
    return 0;
  if (strchr(name, '/') || strchr(name, '\\'))
    return 0;
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

static int root_path_ok(const char *path) {
  return path && path[0] != 0 && strlen(path) <= ROOT_PATH_MAX;
}

extern "C" QUELMO_API int32_t quelmo_add_root(const char *name, const char *path) {
  g_init();
  if (!root_name_ok(name) || !root_path_ok(path)) {
    set_err("add_root: bad name or path");
    return QUELMO_ERR_ARG;
  }
  // Pinned now: the root is this folder (or file) for as long as it is in the
  // table, whatever is later renamed onto its path.
  int fd = open(path, O_PATH | O_CLOEXEC);
  // Type, device and inode are read through the descriptor, so they describe the pinned object
  // even if the path changes meanwhile.
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0)
      close(fd);
    set_err("add_root: path does not exist");
    return QUELMO_ERR_OS;
  }
  int32_t rc = QUELMO_OK;
  pthread_mutex_lock(&G.mutex);
  if (root_find(name) >= 0) {
    rc = QUELMO_ERR_STATE;
  } else if (G.root_count >= QM_MAX_ROOTS) {
    rc = QUELMO_ERR_ROOM;
  } else {
    share_root *r = &G.roots[G.root_count++];
    memset(r, 0, sizeof *r);
    memcpy(r->name, name, strlen(name) + 1);
    memcpy(r->path, path, strlen(path) + 1);
    r->single_file = S_ISDIR(st.st_mode) ? 0 : 1;
    r->fd = fd;
    r->dev = (uint64_t)st.st_dev;
    r->ino = (uint64_t)st.st_ino;
    // Marks the descriptor as handed to the table; on a duplicate name or a full table it is still
    // set and is closed below.
    fd = -1;
  }
  pthread_mutex_unlock(&G.mutex);
  if (fd >= 0)
    close(fd);
  if (rc == QUELMO_ERR_STATE)
    set_err("add_root: name exists");
  else if (rc == QUELMO_ERR_ROOM)
    set_err("add_root: table full");
  return rc;
}

extern "C" QUELMO_API int32_t quelmo_remove_root(const char *name) {
  g_init();
  if (!name)
    return QUELMO_ERR_ARG;
  pthread_mutex_lock(&G.mutex);
  int32_t i = root_find(name);
  if (i < 0) {
    pthread_mutex_unlock(&G.mutex);
    set_err("remove_root: no such root");
    return QUELMO_ERR_NOENT;
  }
  // Requests already judged hold their own copies of the descriptor.
  int fd = G.roots[i].fd;
  // Closes the gap and keeps the order: removing position 1 of 4 moves two entries down. The
  // ranges overlap, hence memmove; for the last entry the size is zero.
  memmove(&G.roots[i], &G.roots[i + 1], (size_t)(G.root_count - i - 1) * sizeof(share_root));
  G.root_count--;
  // Clears the vacated slot, which would otherwise keep a stale copy of the last entry and its
  // descriptor number.
  memset(&G.roots[G.root_count], 0, sizeof(share_root));
  pthread_mutex_unlock(&G.mutex);
  close(fd);
  return QUELMO_OK;
}

extern "C" QUELMO_API int32_t quelmo_root_count(void) {
  g_init();
  pthread_mutex_lock(&G.mutex);
  int32_t n = G.root_count;
  pthread_mutex_unlock(&G.mutex);
  return n;
}
