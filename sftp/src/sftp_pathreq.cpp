// Requests on paths: STAT, LSTAT, SETSTAT, MKDIR, RMDIR, REMOVE, RENAME,
// REALPATH, READLINK and SYMLINK.  Each resolves its paths through the path
// prologue, which refuses a change where the row of the request table
// marks one and the directory is read-only.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sftp_proto.h"

int sftp_req_stat(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op) {
  sftp_target t;
  int rc = sftp_path_request(s, id, r, op, nullptr, &t);
  if (rc != SFTP_STEP_RESOLVED)
    return rc;
  struct stat st;
  if (t.depth == 0) {
    sftp_fake_dir_stat(&st);
    return sftp_send_attrs(s, id, &st);
  }
  // STAT never follows a link either: it answers as LSTAT.
  rc = fstatat(t.fd, t.name, &st, AT_SYMLINK_NOFOLLOW);
  int e = errno;
  close(t.fd);
  if (rc != 0)
    return sftp_send_errno(s, id, e);
  if (t.depth == 1 && !t.writable)
    st.st_mode &= ~(mode_t)0222;  // as the listing of "/" shows it
  return sftp_send_attrs(s, id, &st);
}

int sftp_req_setstat(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op) {
  uint32_t plen = 0;
  const uint8_t *path = rd_str(r, &plen);
  sftp_attrs a;
  if (sftp_rd_attrs(r, &a) != 0)
    return sftp_send_status(s, id, FX_BAD_MESSAGE);
  // Refused before the path is looked at, so nothing is logged for it.
  if (a.flags & ATTR_UIDGID)
    return sftp_send_status_text(s, id, FX_OP_UNSUPPORTED, "Owner changes are not supported");
  sftp_target t;
  int rc = sftp_path_resolve(s, id, op, op->writes, path, plen, &t);
  if (rc != SFTP_STEP_RESOLVED)
    return rc;
  int e = 0;
  if (a.flags & ATTR_SIZE) {
    int fd = openat(t.fd, t.name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 || ftruncate(fd, (off_t)a.size) != 0)
      e = errno;
    if (fd >= 0)
      close(fd);
  }
  // AT_SYMLINK_NOFOLLOW: a link is never changed through, and there is no
  // window between a check and the change.
  if (!e && (a.flags & ATTR_PERMISSIONS) &&
      fchmodat(t.fd, t.name, sftp_mode_bits(&a), AT_SYMLINK_NOFOLLOW) != 0)
    e = errno;
  if (!e && (a.flags & ATTR_ACMODTIME)) {
    struct timespec ts[2];
    sftp_timespecs(&a, ts);
    if (utimensat(t.fd, t.name, ts, AT_SYMLINK_NOFOLLOW) != 0)
      e = errno;
  }
  close(t.fd);
  return e ? sftp_send_errno(s, id, e) : sftp_send_status(s, id, FX_OK);
}

static int unlink_path(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op, int flags) {
  sftp_target t;
  int rc = sftp_path_request(s, id, r, op, nullptr, &t);
  if (rc != SFTP_STEP_RESOLVED)
    return rc;
  rc = unlinkat(t.fd, t.name, flags);
  int e = errno;
  close(t.fd);
  return rc == 0 ? sftp_send_status(s, id, FX_OK) : sftp_send_errno(s, id, e);
}

int sftp_req_remove(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op) {
  return unlink_path(s, id, r, op, 0);
}

int sftp_req_rmdir(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op) {
  return unlink_path(s, id, r, op, AT_REMOVEDIR);
}

int sftp_req_mkdir(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op) {
  sftp_attrs a;
  sftp_target t;
  int rc = sftp_path_request(s, id, r, op, &a, &t);
  if (rc != SFTP_STEP_RESOLVED)
    return rc;
  mode_t mode = (a.flags & ATTR_PERMISSIONS) ? sftp_mode_bits(&a) : 0777;
  rc = mkdirat(t.fd, t.name, mode);
  int e = errno;
  close(t.fd);
  return rc == 0 ? sftp_send_status(s, id, FX_OK) : sftp_send_errno(s, id, e);
}

// NAME with the lexical form of path, or the status of why it has none.
static int send_lexical(sftp_session *s, uint32_t id, const uint8_t *path, uint32_t plen) {
  sftp_target t;
  int rc = sftp_lexical(path, plen, &t);
  if (rc != FX_OK)
    return sftp_send_status(s, id, rc);
  return sftp_send_name1(s, id, t.vpath, (uint32_t)strlen(t.vpath));
}

// Only the lexical form: the answer names a path whether or not it exists.
int sftp_req_realpath(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *) {
  uint32_t plen = 0;
  const uint8_t *path = rd_str(r, &plen);
  if (r->failed)
    return sftp_send_status(s, id, FX_BAD_MESSAGE);
  char buf[HOME_PATH_BUF];
  sftp_home_path(s, &path, &plen, buf);
  return send_lexical(s, id, path, plen);
}

// "~": "/NAME" of the user's own folder, else "/" (len bytes, no NUL).
static uint32_t home_of(const sftp_session *s, char home[SFTP_NAME_MAX + 2]) {
  char name[SFTP_NAME_MAX + 1];
  if (sftp_dir_home(s->user, name) != 0) {
    home[0] = '/';
    return 1;
  }
  return (uint32_t)snprintf(home, SFTP_NAME_MAX + 2, "/%s", name);
}

void sftp_home_path(const sftp_session *s, const uint8_t **path, uint32_t *len,
                    char buf[HOME_PATH_BUF]) {
  const uint8_t *p = *path;
  uint32_t n = *len, i = 0;
  while (i < n && p[i] == '/')
    i++;
  if (i >= n || p[i] != '~' || (i + 1 < n && p[i + 1] != '/') || n - i - 1 > VPATH_MAX)
    return;
  uint32_t hl = home_of(s, buf);
  memcpy(buf + hl, p + i + 1, n - i - 1);
  *path = (const uint8_t *)buf;
  *len = hl + (n - i - 1);
}

// Whether name (len bytes) names this session's user: only one's own home
// is told, so "~bob" reveals nothing of bob's folders.
static int is_self(const sftp_session *s, const uint8_t *name, uint32_t len) {
  return len == strlen(s->user) && memcmp(name, s->user, len) == 0;
}

int sftp_ext_home_directory(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *) {
  uint32_t ul = 0;
  const uint8_t *user = rd_str(r, &ul);
  if (r->failed)
    return sftp_send_status(s, id, FX_BAD_MESSAGE);
  if (ul != 0 && !is_self(s, user, ul))
    return sftp_send_status_text(s, id, FX_NO_SUCH_FILE, "No such user");
  char home[SFTP_NAME_MAX + 2];
  uint32_t hl = home_of(s, home);
  return sftp_send_name1(s, id, home, hl);
}

// REALPATH, and "~USER" at the start is the home when USER is this user.
int sftp_ext_expand_path(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *) {
  uint32_t plen = 0;
  const uint8_t *path = rd_str(r, &plen);
  if (r->failed)
    return sftp_send_status(s, id, FX_BAD_MESSAGE);
  char buf[HOME_PATH_BUF];
  if (plen > 1 && path[0] == '~' && path[1] != '/') {
    uint32_t end = 1;
    while (end < plen && path[end] != '/')
      end++;
    if (!is_self(s, path + 1, end - 1))
      return sftp_send_status_text(s, id, FX_NO_SUCH_FILE, "No such user");
    if (plen - end > VPATH_MAX)
      return sftp_send_status(s, id, FX_FAILURE);
    uint32_t hl = home_of(s, buf);
    memcpy(buf + hl, path + end, plen - end);
    path = (const uint8_t *)buf;
    plen = hl + (plen - end);
  } else {
    sftp_home_path(s, &path, &plen, buf);
  }
  return send_lexical(s, id, path, plen);
}

static int rename_paths(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op, int replace) {
  uint32_t ol = 0, nl = 0;
  const uint8_t *op_path = rd_str(r, &ol);
  const uint8_t *np_path = rd_str(r, &nl);
  if (r->failed)
    return sftp_send_status(s, id, FX_BAD_MESSAGE);
  sftp_target from, to;
  int rc = sftp_path_resolve(s, id, op, op->writes, op_path, ol, &from);
  if (rc != SFTP_STEP_RESOLVED)
    return rc;
  rc = sftp_path_resolve(s, id, op, op->writes, np_path, nl, &to);
  if (rc != SFTP_STEP_RESOLVED) {
    close(from.fd);
    return rc;
  }
  int e = 0;
  struct stat st;
  // Version 3 RENAME does not replace; the check and the rename are two steps,
  // as in other servers, since renameat2 is not everywhere.
  if (!replace && fstatat(to.fd, to.name, &st, AT_SYMLINK_NOFOLLOW) == 0)
    e = EEXIST;
  else if (renameat(from.fd, from.name, to.fd, to.name) != 0)
    e = errno;
  close(from.fd);
  close(to.fd);
  return e ? sftp_send_errno(s, id, e) : sftp_send_status(s, id, FX_OK);
}

int sftp_req_rename(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op) {
  return rename_paths(s, id, r, op, 0);
}

int sftp_ext_posix_rename(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op) {
  return rename_paths(s, id, r, op, 1);
}

int sftp_req_readlink(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op) {
  sftp_target t;
  int rc = sftp_path_request(s, id, r, op, nullptr, &t);
  if (rc != SFTP_STEP_RESOLVED)
    return rc;
  if (t.depth < 2) {
    if (t.fd >= 0)
      close(t.fd);
    return sftp_send_status_text(s, id, FX_FAILURE, "Not a link");
  }
  char text[VPATH_MAX];
  ssize_t n = readlinkat(t.fd, t.name, text, sizeof text);
  int e = errno;
  close(t.fd);
  if (n < 0)
    return e == EINVAL ? sftp_send_status_text(s, id, FX_FAILURE, "Not a link")
                       : sftp_send_errno(s, id, e);
  return sftp_send_name1(s, id, text, (uint32_t)n);
}

int sftp_req_link(sftp_session *s, uint32_t id, sftp_rd *, const sftp_op *op) {
  sftp_refuse(s->user, op->name, "-", "links are not made");
  return sftp_send_status_text(s, id, FX_OP_UNSUPPORTED, "Links are not supported");
}
