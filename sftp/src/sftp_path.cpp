// Path resolution.  The walk starts from the served directory's pinned
// descriptor, never from its path, and each component below it is opened
// with O_NOFOLLOW from the descriptor of the one above it, so neither a link
// that already exists nor one swapped in during a request (onto a component
// or onto the served directory's own path) can lead outside: there is no
// check-then-open window to race.
#include "sftp_path.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sftp.h"

enum { LOG_PATH = 160 };

int sftp_fx_errno(int e) {
  switch (e) {
  case ENOENT:
  case ENOTDIR:
  case EBADF: return FX_NO_SUCH_FILE;
  case EACCES:
  case EPERM:
  case EROFS:
  case ELOOP: return FX_PERMISSION_DENIED;
  case ENOSYS:
  case EOPNOTSUPP: return FX_OP_UNSUPPORTED;
  default: return FX_FAILURE;
  }
}

void sftp_refuse(const char *user, const char *op, const char *path, const char *why) {
  char user_log[SFTP_USER_MAX + 1], path_log[LOG_PATH + 1];
  sftp_log_form(user_log, user, SFTP_USER_MAX, SFTP_USER_MAX);
  sftp_log_form(path_log, path, LOG_PATH, LOG_PATH);
  sftp_log("sftp refused user=%s op=%s path=%s (%s)", user_log, op, path_log, why);
}

int sftp_lexical(const uint8_t *p, uint32_t len, sftp_target *t) {
  t->depth = 0;
  t->writable = 0;
  t->fd = -1;
  t->name[0] = 0;
  t->vpath[0] = '/';
  t->vpath[1] = 0;
  if (len > VPATH_MAX)
    return FX_FAILURE;
  if (memchr(p, 0, len))
    return FX_BAD_MESSAGE;
  // The normalised path is built in place: each component is appended, and
  // ".." cuts back to the previous slash.
  uint32_t out = 0;  // length of vpath without the leading "/"
  char *v = t->vpath + 1;
  int32_t depth = 0;
  uint32_t i = 0;
  while (i < len) {
    while (i < len && p[i] == '/')
      i++;
    uint32_t start = i;
    while (i < len && p[i] != '/')
      i++;
    uint32_t n = i - start;
    if (n == 0 || (n == 1 && p[start] == '.'))
      continue;
    if (n == 2 && p[start] == '.' && p[start + 1] == '.') {
      if (depth == 0)
        continue;  // ".." of "/" is "/", as in POSIX and a chroot
      while (out > 0 && v[out - 1] != '/')
        out--;
      if (out > 0)
        out--;  // the slash before the removed component
      depth--;
      continue;
    }
    if (n > VCOMP_MAX)
      return FX_NO_SUCH_FILE;
    if (depth == VDEPTH_MAX)
      return FX_FAILURE;
    if (out > 0)
      v[out++] = '/';
    memcpy(v + out, p + start, n);
    out += n;
    depth++;
  }
  v[out] = 0;
  t->depth = depth;
  return FX_OK;
}

// Why a walk step failed: a link is refused by name, anything else is errno.
static int walk_failure(const char *user, const char *op, const sftp_target *t, int dirfd,
                        const char *comp, int e) {
  struct stat st;
  if ((e == ELOOP || e == ENOTDIR) && fstatat(dirfd, comp, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    sftp_refuse(user, op, t->vpath, "symbolic link not followed");
    return FX_PERMISSION_DENIED;
  }
  return sftp_fx_errno(e);
}

int sftp_resolve(const char *user, const char *op, const uint8_t *path, uint32_t len,
                 int want_write, sftp_target *t) {
  int rc = sftp_lexical(path, len, t);
  if (rc != FX_OK || t->depth == 0) {
    if (rc == FX_OK && want_write) {
      sftp_refuse(user, op, t->vpath, "virtual root");
      return FX_PERMISSION_DENIED;
    }
    return rc;
  }
  // Nothing is made, changed or removed at the level of the served
  // directories themselves: that level belongs to the host.
  if (want_write && t->depth == 1) {
    sftp_refuse(user, op, t->vpath, "served directory level");
    return FX_PERMISSION_DENIED;
  }
  // First component: the served directory.
  const char *v = t->vpath + 1;
  const char *slash = strchr(v, '/');
  uint32_t first = slash ? (uint32_t)(slash - v) : (uint32_t)strlen(v);
  sftp_dir_view dv;
  int fd = sftp_dir_open(v, first, user, &dv);
  if (fd == SFTP_DIR_NONE)
    return FX_NO_SUCH_FILE;
  if (fd == SFTP_DIR_MOVED) {
    char why[SFTP_NAME_MAX + 128];
    snprintf(why, sizeof why,
             "served directory '%s' moved: its path no longer leads to the folder it was "
             "added as",
             dv.name);
    sftp_refuse(user, op, t->vpath, why);
    return FX_PERMISSION_DENIED;
  }
  t->writable = dv.writable;
  if (want_write && !dv.writable) {
    close(fd);
    sftp_refuse(user, op, t->vpath, "read-only directory");
    return FX_PERMISSION_DENIED;
  }
  // Components between the directory and the last one, each a directory.
  const char *c = slash ? slash + 1 : nullptr;
  for (int32_t k = 1; k < t->depth; k++) {
    const char *end = strchr(c, '/');
    uint32_t n = end ? (uint32_t)(end - c) : (uint32_t)strlen(c);
    memcpy(t->name, c, n);
    t->name[n] = 0;
    if (k == t->depth - 1)
      break;  // the last component stays in name, below fd
    int next = openat(fd, t->name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int e = errno;
      rc = walk_failure(user, op, t, fd, t->name, e);
      close(fd);
      return rc;
    }
    close(fd);
    fd = next;
    c = end + 1;
  }
  if (t->depth == 1) {
    t->name[0] = '.';
    t->name[1] = 0;
  }
  t->fd = fd;
  return FX_OK;
}
