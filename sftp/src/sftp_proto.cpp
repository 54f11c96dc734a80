// SFTP version 3 sessions: packet framing, the request dispatcher and the
// file operations.  Every request is answered inside the data callback that
// completes it, with pread/pwrite straight between the file and the packet
// buffers, so a pipelining client streams at the speed of the channel.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include "sftp.h"
#include "sftp_path.h"
#include "sftp_wire.h"

enum {
  FXP_INIT = 1,
  FXP_VERSION = 2,
  FXP_OPEN = 3,
  FXP_CLOSE = 4,
  FXP_READ = 5,
  FXP_WRITE = 6,
  FXP_LSTAT = 7,
  FXP_FSTAT = 8,
  FXP_SETSTAT = 9,
  FXP_FSETSTAT = 10,
  FXP_OPENDIR = 11,
  FXP_READDIR = 12,
  FXP_REMOVE = 13,
  FXP_MKDIR = 14,
  FXP_RMDIR = 15,
  FXP_REALPATH = 16,
  FXP_STAT = 17,
  FXP_RENAME = 18,
  FXP_READLINK = 19,
  FXP_SYMLINK = 20,
  FXP_STATUS = 101,
  FXP_HANDLE = 102,
  FXP_DATA = 103,
  FXP_NAME = 104,
  FXP_ATTRS = 105,
  FXP_EXTENDED = 200,
  FXP_EXTENDED_REPLY = 201,
};

enum {
  ATTR_SIZE = 0x1,
  ATTR_UIDGID = 0x2,
  ATTR_PERMISSIONS = 0x4,
  ATTR_ACMODTIME = 0x8,
  ATTR_EXTENDED = 0x80000000u,
};

enum {
  PF_READ = 0x1,
  PF_WRITE = 0x2,
  PF_APPEND = 0x4,
  PF_CREAT = 0x8,
  PF_TRUNC = 0x10,
  PF_EXCL = 0x20,
};

enum {
  OUT_CAP = SFTP_MAX_READ + 64,  // the largest answer: DATA of SFTP_MAX_READ
  DATA_HDR = 13,                 // length, type, id, data length
  READDIR_BATCH = 100,
  ENTRY_ROOM = 2048,  // more than one listing entry can take
  LOG_PATH = 160,
};

enum { H_FREE = 0, H_FILE = 1, H_DIR = 2, H_VROOT = 3 };

struct sftp_handle {
  int32_t kind;
  uint32_t gen;
  int fd;
  DIR *dir;
  int32_t dir_writable;  // the served directory takes changes
  int32_t fd_writable;   // opened for writing
  int32_t vroot_n;       // H_VROOT: names snapshot, handed out once
  char (*vroot)[SFTP_NAME_MAX + 1];
  uint64_t bytes_read;
  uint64_t bytes_written;
  char vpath_log[LOG_PATH + 1];
};

struct sftp_session {
  quelmo_channel *ch;
  char user[SFTP_USER_MAX + 1];
  char user_log[SFTP_USER_MAX + 1];
  int32_t inited;
  int32_t ended;
  uint32_t gen_next;
  uint8_t *in;  // one packet that arrived in pieces, SFTP_MAX_PACKET + 4 bytes
  uint32_t in_len;
  uint8_t *out;  // the answer being built, OUT_CAP bytes
  uint64_t out_total;
  uint64_t requests;
  sftp_handle h[SFTP_MAX_HANDLES];
};

struct sftp_attrs {
  uint32_t flags;
  uint64_t size;
  uint32_t uid, gid, perm, atime, mtime;
};

// ---- output ----

static void end_session(sftp_session *s, int32_t status, const char *why) {
  if (s->ended)
    return;
  s->ended = 1;
  sftp_log("sftp error user=%s: %s", s->user_log, why);
  if (s->ch)
    quelmo_channel_close(s->ch, status);
}

static int emit(sftp_session *s, const uint8_t *p, uint32_t len) {
  if (s->ended)
    return -1;
  s->out_total += len;
  if (!s->ch) {
    // No channel (fuzzing): the framing of every answer is still checked.
    if (len < 5 || sftp_be32(p) != len - 4 || len > OUT_CAP)
      abort();
    return 0;
  }
  int32_t rc = quelmo_channel_write(s->ch, p, (int32_t)len);
  if (rc == (int32_t)len)
    return 0;
  // -5: the channel's output limit is reached because the client sends
  // requests without reading the answers; nothing may be dropped from the
  // stream, so the channel ends.
  end_session(s, 1,
              rc == -5 ? "output not read by the client, channel ended"
                       : "channel refused output, channel ended");
  return -1;
}

static void begin(sftp_session *s, sftp_wr *w, uint8_t type, uint32_t id) {
  w->p = s->out;
  w->cap = OUT_CAP;
  w->len = 4;
  w->failed = 0;
  wr_u8(w, type);
  wr_u32(w, id);
}

static int finish(sftp_session *s, sftp_wr *w) {
  if (w->failed)
    abort();  // every answer is sized below OUT_CAP by construction
  sftp_put_be32(w->p, w->len - 4);
  return emit(s, w->p, w->len);
}

static const char *fx_text(int code) {
  switch (code) {
  case FX_OK: return "Success";
  case FX_EOF: return "End of file";
  case FX_NO_SUCH_FILE: return "No such file";
  case FX_PERMISSION_DENIED: return "Permission denied";
  case FX_BAD_MESSAGE: return "Bad message";
  case FX_OP_UNSUPPORTED: return "Operation unsupported";
  default: return "Failure";
  }
}

static int send_status_text(sftp_session *s, uint32_t id, int code, const char *text) {
  sftp_wr w;
  begin(s, &w, FXP_STATUS, id);
  wr_u32(&w, (uint32_t)code);
  wr_cstr(&w, text);
  wr_cstr(&w, "");
  return finish(s, &w);
}

static int send_status(sftp_session *s, uint32_t id, int code) {
  return send_status_text(s, id, code, fx_text(code));
}

// A failed system call: the errno's own text where it helps the user.
static int send_errno(sftp_session *s, uint32_t id, int e) {
  const char *text = nullptr;
  switch (e) {
  case EEXIST: text = "File exists"; break;
  case ENOTEMPTY: text = "Directory not empty"; break;
  case ENOSPC: text = "No space left on device"; break;
  case EISDIR: text = "Is a directory"; break;
  case EXDEV: text = "Not on the same file system"; break;
  case EFBIG: text = "File too large"; break;
  case EDQUOT: text = "Quota exceeded"; break;
  default: break;
  }
  int code = sftp_fx_errno(e);
  return send_status_text(s, id, code, text ? text : fx_text(code));
}

static void wr_attrs(sftp_wr *w, const struct stat *st) {
  wr_u32(w, ATTR_SIZE | ATTR_UIDGID | ATTR_PERMISSIONS | ATTR_ACMODTIME);
  wr_u64(w, (uint64_t)st->st_size);
  wr_u32(w, (uint32_t)st->st_uid);
  wr_u32(w, (uint32_t)st->st_gid);
  wr_u32(w, (uint32_t)st->st_mode);
  wr_u32(w, (uint32_t)st->st_atime);
  wr_u32(w, (uint32_t)st->st_mtime);
}

// The virtual root and directories we cannot stat: a read-only directory.
static void fake_dir_stat(struct stat *st) {
  memset(st, 0, sizeof *st);
  st->st_mode = S_IFDIR | 0555;
  st->st_nlink = 2;
}

static int send_attrs(sftp_session *s, uint32_t id, const struct stat *st) {
  sftp_wr w;
  begin(s, &w, FXP_ATTRS, id);
  wr_attrs(&w, st);
  return finish(s, &w);
}

static int send_name1(sftp_session *s, uint32_t id, const char *name, uint32_t len) {
  sftp_wr w;
  begin(s, &w, FXP_NAME, id);
  wr_u32(&w, 1);
  wr_str(&w, name, len);
  wr_str(&w, name, len);
  wr_u32(&w, 0);  // no attributes
  return finish(s, &w);
}

static int rd_attrs(sftp_rd *r, sftp_attrs *a) {
  memset(a, 0, sizeof *a);
  a->flags = rd_u32(r);
  if (a->flags & ATTR_SIZE)
    a->size = rd_u64(r);
  if (a->flags & ATTR_UIDGID) {
    a->uid = rd_u32(r);
    a->gid = rd_u32(r);
  }
  if (a->flags & ATTR_PERMISSIONS)
    a->perm = rd_u32(r);
  if (a->flags & ATTR_ACMODTIME) {
    a->atime = rd_u32(r);
    a->mtime = rd_u32(r);
  }
  if (a->flags & ATTR_EXTENDED) {
    // Each pair takes at least 8 bytes, so the packet length bounds the loop.
    uint32_t count = rd_u32(r);
    uint32_t n = 0;
    for (uint32_t i = 0; i < count && !r->failed; i++) {
      rd_str(r, &n);
      rd_str(r, &n);
    }
  }
  return r->failed ? -1 : 0;
}

// ---- handles ----

static sftp_handle *handle_alloc(sftp_session *s, int32_t *index) {
  for (int32_t i = 0; i < SFTP_MAX_HANDLES; i++) {
    if (s->h[i].kind == H_FREE) {
      sftp_handle *h = &s->h[i];
      memset(h, 0, sizeof *h);
      h->fd = -1;
      h->gen = ++s->gen_next;
      *index = i;
      return h;
    }
  }
  return nullptr;
}

// Handles are 8 bytes: slot and generation, so a stale handle of a reused
// slot is not taken for the new one.
static int send_handle(sftp_session *s, uint32_t id, int32_t index) {
  uint8_t hb[8];
  sftp_put_be32(hb, (uint32_t)index);
  sftp_put_be32(hb + 4, s->h[index].gen);
  sftp_wr w;
  begin(s, &w, FXP_HANDLE, id);
  wr_str(&w, hb, 8);
  return finish(s, &w);
}

static sftp_handle *handle_get(sftp_session *s, const uint8_t *hb, uint32_t len) {
  if (!hb || len != 8)
    return nullptr;
  uint32_t i = sftp_be32(hb);
  if (i >= SFTP_MAX_HANDLES || s->h[i].kind == H_FREE || s->h[i].gen != sftp_be32(hb + 4))
    return nullptr;
  return &s->h[i];
}

static void handle_release(sftp_handle *h) {
  if (h->kind == H_FILE && h->fd >= 0)
    close(h->fd);
  if (h->kind == H_DIR && h->dir)
    closedir(h->dir);
  free(h->vroot);
  memset(h, 0, sizeof *h);
  h->fd = -1;
}

static void vpath_log_form(char *dst, const char *vpath) {
  sftp_log_form(dst, vpath, LOG_PATH, LOG_PATH);
}

// ---- requests ----

static int refuse_handles(sftp_session *s, uint32_t id, const char *op, const uint8_t *path,
                          uint32_t len) {
  char raw[LOG_PATH + 1];
  sftp_log_form(raw, (const char *)path, len, LOG_PATH);
  sftp_refuse(s->user, op, raw, "too many open handles");
  return send_status_text(s, id, FX_FAILURE, "Too many open handles");
}

static int do_open(sftp_session *s, uint32_t id, sftp_rd *r) {
  uint32_t plen = 0;
  const uint8_t *path = rd_str(r, &plen);
  uint32_t pflags = rd_u32(r);
  sftp_attrs a;
  if (rd_attrs(r, &a) != 0)
    return send_status(s, id, FX_BAD_MESSAGE);
  int32_t index = 0;
  sftp_handle *h = handle_alloc(s, &index);
  if (!h)
    return refuse_handles(s, id, "open", path, plen);
  int writes = (pflags & (PF_WRITE | PF_APPEND | PF_CREAT | PF_TRUNC | PF_EXCL)) != 0;
  sftp_target t;
  int rc = sftp_resolve(s->user, "open", path, plen, writes, &t);
  if (rc != FX_OK)
    return send_status(s, id, rc);
  if (t.depth < 2) {
    if (t.fd >= 0)
      close(t.fd);
    return send_status_text(s, id, FX_FAILURE, "Is a directory");
  }
  int flags = (pflags & PF_READ) && (pflags & PF_WRITE) ? O_RDWR
              : (pflags & PF_WRITE)                     ? O_WRONLY
                                                        : O_RDONLY;
  if (pflags & PF_APPEND)
    flags |= O_APPEND;
  if (pflags & PF_CREAT)
    flags |= O_CREAT;
  if (pflags & PF_TRUNC)
    flags |= O_TRUNC;
  if (pflags & PF_EXCL)
    flags |= O_EXCL;
  mode_t mode = (a.flags & ATTR_PERMISSIONS) ? (mode_t)(a.perm & 0777) : 0666;
  // O_NONBLOCK: opening a FIFO or a device must not stall the connection;
  // anything but a regular file is refused right after.
  int fd = openat(t.fd, t.name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  int e = errno;
  close(t.fd);
  if (fd < 0) {
    if (e == ELOOP) {
      sftp_refuse(s->user, "open", t.vpath, "symbolic link not followed");
      return send_status(s, id, FX_PERMISSION_DENIED);
    }
    return send_errno(s, id, e);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return send_status_text(s, id, FX_FAILURE, "Not a regular file");
  }
  h->kind = H_FILE;
  h->fd = fd;
  h->dir_writable = t.writable;
  h->fd_writable = (flags & O_ACCMODE) != O_RDONLY;
  vpath_log_form(h->vpath_log, t.vpath);
  sftp_log("sftp open user=%s path=%s flags=0x%x", s->user_log, h->vpath_log, pflags & 0x3f);
  return send_handle(s, id, index);
}

static int do_close(sftp_session *s, uint32_t id, sftp_rd *r) {
  uint32_t hl = 0;
  const uint8_t *hb = rd_str(r, &hl);
  if (r->failed)
    return send_status(s, id, FX_BAD_MESSAGE);
  sftp_handle *h = handle_get(s, hb, hl);
  if (!h)
    return send_status_text(s, id, FX_FAILURE, "Invalid handle");
  int rc = 0;
  if (h->kind == H_FILE) {
    sftp_log("sftp close user=%s path=%s read=%llu written=%llu", s->user_log, h->vpath_log,
             (unsigned long long)h->bytes_read, (unsigned long long)h->bytes_written);
    rc = close(h->fd);
    h->fd = -1;
  }
  int e = errno;
  handle_release(h);
  return rc == 0 ? send_status(s, id, FX_OK) : send_errno(s, id, e);
}

static int do_read(sftp_session *s, uint32_t id, sftp_rd *r) {
  uint32_t hl = 0;
  const uint8_t *hb = rd_str(r, &hl);
  uint64_t off = rd_u64(r);
  uint32_t len = rd_u32(r);
  if (r->failed)
    return send_status(s, id, FX_BAD_MESSAGE);
  sftp_handle *h = handle_get(s, hb, hl);
  if (!h || h->kind != H_FILE)
    return send_status_text(s, id, FX_FAILURE, "Invalid handle");
  if (off > (uint64_t)INT64_MAX)
    return send_status(s, id, FX_EOF);
  if (len > SFTP_MAX_READ)
    len = SFTP_MAX_READ;  // as limits@openssh.com announces; clients accept short reads
  ssize_t n;
  do {
    n = pread(h->fd, s->out + DATA_HDR, len, (off_t)off);
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    return send_errno(s, id, errno);
  if (n == 0)
    return send_status(s, id, FX_EOF);
  h->bytes_read += (uint64_t)n;
  sftp_put_be32(s->out, (uint32_t)(DATA_HDR - 4 + n));
  s->out[4] = FXP_DATA;
  sftp_put_be32(s->out + 5, id);
  sftp_put_be32(s->out + 9, (uint32_t)n);
  return emit(s, s->out, (uint32_t)(DATA_HDR + n));
}

static int do_write(sftp_session *s, uint32_t id, sftp_rd *r) {
  uint32_t hl = 0, len = 0;
  const uint8_t *hb = rd_str(r, &hl);
  uint64_t off = rd_u64(r);
  const uint8_t *data = rd_str(r, &len);
  if (r->failed)
    return send_status(s, id, FX_BAD_MESSAGE);
  sftp_handle *h = handle_get(s, hb, hl);
  if (!h || h->kind != H_FILE)
    return send_status_text(s, id, FX_FAILURE, "Invalid handle");
  if (!h->fd_writable || !h->dir_writable)
    return send_status(s, id, FX_PERMISSION_DENIED);
  if (off > (uint64_t)INT64_MAX - len)
    return send_status_text(s, id, FX_FAILURE, "File too large");
  uint32_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(h->fd, data + done, len - done, (off_t)(off + done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return send_errno(s, id, errno);
    if (n == 0)
      return send_status(s, id, FX_FAILURE);
    done += (uint32_t)n;
  }
  h->bytes_written += len;
  return send_status(s, id, FX_OK);
}

static int do_stat(sftp_session *s, uint32_t id, sftp_rd *r, const char *op) {
  uint32_t plen = 0;
  const uint8_t *path = rd_str(r, &plen);
  if (r->failed)
    return send_status(s, id, FX_BAD_MESSAGE);
  sftp_target t;
  int rc = sftp_resolve(s->user, op, path, plen, 0, &t);
  if (rc != FX_OK)
    return send_status(s, id, rc);
  struct stat st;
  if (t.depth == 0) {
    fake_dir_stat(&st);
    return send_attrs(s, id, &st);
  }
  // STAT never follows a link either: it answers as LSTAT.
  rc = fstatat(t.fd, t.name, &st, AT_SYMLINK_NOFOLLOW);
  int e = errno;
  close(t.fd);
  if (rc != 0)
    return send_errno(s, id, e);
  if (t.depth == 1 && !t.writable)
    st.st_mode &= ~(mode_t)0222;  // as the listing of "/" shows it
  return send_attrs(s, id, &st);
}

static int do_fstat(sftp_session *s, uint32_t id, sftp_rd *r) {
  uint32_t hl = 0;
  const uint8_t *hb = rd_str(r, &hl);
  if (r->failed)
    return send_status(s, id, FX_BAD_MESSAGE);
  sftp_handle *h = handle_get(s, hb, hl);
  if (!h)
    return send_status_text(s, id, FX_FAILURE, "Invalid handle");
  struct stat st;
  if (h->kind == H_VROOT) {
    fake_dir_stat(&st);
    return send_attrs(s, id, &st);
  }
  int fd = h->kind == H_FILE ? h->fd : dirfd(h->dir);
  if (fstat(fd, &st) != 0)
    return send_errno(s, id, errno);
  return send_attrs(s, id, &st);
}

static void to_timespecs(const sftp_attrs *a, struct timespec ts[2]) {
  ts[0].tv_sec = (time_t)a->atime;
  ts[0].tv_nsec = 0;
  ts[1].tv_sec = (time_t)a->mtime;
  ts[1].tv_nsec = 0;
}

static int do_setstat(sftp_session *s, uint32_t id, sftp_rd *r, const char *op) {
  uint32_t plen = 0;
  const uint8_t *path = rd_str(r, &plen);
  sftp_attrs a;
  if (rd_attrs(r, &a) != 0)
    return send_status(s, id, FX_BAD_MESSAGE);
  if (a.flags & ATTR_UIDGID)
    return send_status_text(s, id, FX_OP_UNSUPPORTED, "Owner changes are not supported");
  sftp_target t;
  int rc = sftp_resolve(s->user, op, path, plen, 1, &t);
  if (rc != FX_OK)
    return send_status(s, id, rc);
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
      fchmodat(t.fd, t.name, (mode_t)(a.perm & 07777), AT_SYMLINK_NOFOLLOW) != 0)
    e = errno;
  if (!e && (a.flags & ATTR_ACMODTIME)) {
    struct timespec ts[2];
    to_timespecs(&a, ts);
    if (utimensat(t.fd, t.name, ts, AT_SYMLINK_NOFOLLOW) != 0)
      e = errno;
  }
  close(t.fd);
  return e ? send_errno(s, id, e) : send_status(s, id, FX_OK);
}

static int do_fsetstat(sftp_session *s, uint32_t id, sftp_rd *r) {
  uint32_t hl = 0;
  const uint8_t *hb = rd_str(r, &hl);
  sftp_attrs a;
  if (rd_attrs(r, &a) != 0)
    return send_status(s, id, FX_BAD_MESSAGE);
  sftp_handle *h = handle_get(s, hb, hl);
  if (!h || h->kind == H_VROOT)
    return send_status_text(s, id, FX_FAILURE, "Invalid handle");
  if (a.flags & ATTR_UIDGID)
    return send_status_text(s, id, FX_OP_UNSUPPORTED, "Owner changes are not supported");
  if (!h->dir_writable) {
    sftp_refuse(s->user, "fsetstat", h->vpath_log, "read-only directory");
    return send_status(s, id, FX_PERMISSION_DENIED);
  }
  int fd = h->kind == H_FILE ? h->fd : dirfd(h->dir);
  int e = 0;
  if ((a.flags & ATTR_SIZE) && ftruncate(fd, (off_t)a.size) != 0)
    e = errno;
  if (!e && (a.flags & ATTR_PERMISSIONS) && fchmod(fd, (mode_t)(a.perm & 07777)) != 0)
    e = errno;
  if (!e && (a.flags & ATTR_ACMODTIME)) {
    struct timespec ts[2];
    to_timespecs(&a, ts);
    if (futimens(fd, ts) != 0)
      e = errno;
  }
  return e ? send_errno(s, id, e) : send_status(s, id, FX_OK);
}

static int do_opendir(sftp_session *s, uint32_t id, sftp_rd *r) {
  uint32_t plen = 0;
  const uint8_t *path = rd_str(r, &plen);
  if (r->failed)
    return send_status(s, id, FX_BAD_MESSAGE);
  int32_t index = 0;
  sftp_handle *h = handle_alloc(s, &index);
  if (!h)
    return refuse_handles(s, id, "opendir", path, plen);
  sftp_target t;
  int rc = sftp_resolve(s->user, "opendir", path, plen, 0, &t);
  if (rc != FX_OK)
    return send_status(s, id, rc);
  vpath_log_form(h->vpath_log, t.vpath);
  if (t.depth == 0) {
    h->vroot = (char(*)[SFTP_NAME_MAX + 1]) malloc(SFTP_MAX_DIRS * (SFTP_NAME_MAX + 1));
    if (!h->vroot)
      return send_status(s, id, FX_FAILURE);
    h->vroot_n = sftp_dir_visible(s->user, h->vroot, SFTP_MAX_DIRS);
    h->kind = H_VROOT;
    return send_handle(s, id, index);
  }
  int fd = openat(t.fd, t.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int e = errno;
  if (fd < 0 && (e == ELOOP || e == ENOTDIR)) {
    struct stat st;
    if (fstatat(t.fd, t.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      close(t.fd);
      sftp_refuse(s->user, "opendir", t.vpath, "symbolic link not followed");
      return send_status(s, id, FX_PERMISSION_DENIED);
    }
  }
  close(t.fd);
  if (fd < 0)
    return send_errno(s, id, e);
  DIR *d = fdopendir(fd);
  if (!d) {
    e = errno;
    close(fd);
    return send_errno(s, id, e);
  }
  h->kind = H_DIR;
  h->dir = d;
  h->dir_writable = t.writable;
  return send_handle(s, id, index);
}

static void mode_text(char *m, mode_t mode) {
  m[0] = S_ISDIR(mode)    ? 'd'
         : S_ISLNK(mode)  ? 'l'
         : S_ISCHR(mode)  ? 'c'
         : S_ISBLK(mode)  ? 'b'
         : S_ISFIFO(mode) ? 'p'
         : S_ISSOCK(mode) ? 's'
                          : '-';
  const char *rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; i++)
    m[1 + i] = (mode & (0400 >> i)) ? rwx[i] : '-';
  if (mode & S_ISUID)
    m[3] = (mode & S_IXUSR) ? 's' : 'S';
  if (mode & S_ISGID)
    m[6] = (mode & S_IXGRP) ? 's' : 'S';
  if (mode & S_ISVTX)
    m[9] = (mode & S_IXOTH) ? 't' : 'T';
  m[10] = 0;
}

// The "ls -l" line clients print for a listing; owners are numeric.
static void long_name(char *dst, size_t cap, const struct stat *st, const char *name) {
  char m[11], when[32];
  mode_text(m, st->st_mode);
  time_t t = st->st_mtime, now = time(nullptr);
  struct tm tm;
  if (!localtime_r(&t, &tm))
    memset(&tm, 0, sizeof tm);
  const int64_t half_year = 182LL * 86400;
  strftime(when, sizeof when,
           ((int64_t)t > (int64_t)now - half_year && t <= now) ? "%b %e %H:%M" : "%b %e  %Y", &tm);
  snprintf(dst, cap, "%s %3u %-8u %-8u %8llu %s %s", m, (unsigned)st->st_nlink,
           (unsigned)st->st_uid, (unsigned)st->st_gid, (unsigned long long)st->st_size, when, name);
}

static void wr_entry(sftp_wr *w, const char *name, const struct stat *st) {
  char ln[VCOMP_MAX + 128];
  long_name(ln, sizeof ln, st, name);
  wr_cstr(w, name);
  wr_cstr(w, ln);
  wr_attrs(w, st);
}

static int do_readdir(sftp_session *s, uint32_t id, sftp_rd *r) {
  uint32_t hl = 0;
  const uint8_t *hb = rd_str(r, &hl);
  if (r->failed)
    return send_status(s, id, FX_BAD_MESSAGE);
  sftp_handle *h = handle_get(s, hb, hl);
  if (!h || (h->kind != H_DIR && h->kind != H_VROOT))
    return send_status_text(s, id, FX_FAILURE, "Invalid handle");
  sftp_wr w;
  begin(s, &w, FXP_NAME, id);
  uint32_t count_at = w.len;
  wr_u32(&w, 0);
  uint32_t n = 0;
  if (h->kind == H_VROOT) {
    for (int32_t i = 0; i < h->vroot_n; i++) {
      struct stat st;
      sftp_dir_view dv;
      if (sftp_dir_lookup(h->vroot[i], (uint32_t)strlen(h->vroot[i]), s->user, &dv) != 0)
        continue;  // removed since the listing began
      if (stat(dv.path, &st) != 0 || !S_ISDIR(st.st_mode))
        fake_dir_stat(&st);
      if (!dv.writable)
        st.st_mode &= ~(mode_t)0222;
      wr_entry(&w, h->vroot[i], &st);
      n++;
    }
    h->vroot_n = 0;
  } else {
    while (n < READDIR_BATCH && w.len + ENTRY_ROOM < w.cap) {
      errno = 0;
      struct dirent *de = readdir(h->dir);
      if (!de)
        break;
      if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
        continue;
      struct stat st;
      if (fstatat(dirfd(h->dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;  // removed meanwhile
      wr_entry(&w, de->d_name, &st);
      n++;
    }
  }
  if (n == 0)
    return send_status(s, id, FX_EOF);
  sftp_put_be32(w.p + count_at, n);
  return finish(s, &w);
}

static int do_remove(sftp_session *s, uint32_t id, sftp_rd *r, int dir) {
  uint32_t plen = 0;
  const uint8_t *path = rd_str(r, &plen);
  if (r->failed)
    return send_status(s, id, FX_BAD_MESSAGE);
  sftp_target t;
  int rc = sftp_resolve(s->user, dir ? "rmdir" : "remove", path, plen, 1, &t);
  if (rc != FX_OK)
    return send_status(s, id, rc);
  rc = unlinkat(t.fd, t.name, dir ? AT_REMOVEDIR : 0);
  int e = errno;
  close(t.fd);
  return rc == 0 ? send_status(s, id, FX_OK) : send_errno(s, id, e);
}

static int do_mkdir(sftp_session *s, uint32_t id, sftp_rd *r) {
  uint32_t plen = 0;
  const uint8_t *path = rd_str(r, &plen);
  sftp_attrs a;
  if (rd_attrs(r, &a) != 0)
    return send_status(s, id, FX_BAD_MESSAGE);
  sftp_target t;
  int rc = sftp_resolve(s->user, "mkdir", path, plen, 1, &t);
  if (rc != FX_OK)
    return send_status(s, id, rc);
  mode_t mode = (a.flags & ATTR_PERMISSIONS) ? (mode_t)(a.perm & 0777) : 0777;
  rc = mkdirat(t.fd, t.name, mode);
  int e = errno;
  close(t.fd);
  return rc == 0 ? send_status(s, id, FX_OK) : send_errno(s, id, e);
}

static int do_realpath(sftp_session *s, uint32_t id, sftp_rd *r) {
  uint32_t plen = 0;
  const uint8_t *path = rd_str(r, &plen);
  if (r->failed)
    return send_status(s, id, FX_BAD_MESSAGE);
  sftp_target t;
  int rc = sftp_lexical(path, plen, &t);
  if (rc == FX_PERMISSION_DENIED) {
    char raw[LOG_PATH + 1];
    sftp_log_form(raw, (const char *)path, plen, LOG_PATH);
    sftp_refuse(s->user, "realpath", raw, "above the root");
  }
  if (rc != FX_OK)
    return send_status(s, id, rc);
  return send_name1(s, id, t.vpath, (uint32_t)strlen(t.vpath));
}

static int do_rename(sftp_session *s, uint32_t id, sftp_rd *r, int posix) {
  uint32_t ol = 0, nl = 0;
  const uint8_t *op = rd_str(r, &ol);
  const uint8_t *np = rd_str(r, &nl);
  if (r->failed)
    return send_status(s, id, FX_BAD_MESSAGE);
  sftp_target from, to;
  int rc = sftp_resolve(s->user, "rename", op, ol, 1, &from);
  if (rc != FX_OK)
    return send_status(s, id, rc);
  rc = sftp_resolve(s->user, "rename", np, nl, 1, &to);
  if (rc != FX_OK) {
    close(from.fd);
    return send_status(s, id, rc);
  }
  int e = 0;
  struct stat st;
  // Version 3 RENAME does not replace; the check and the rename are two steps,
  // as in other servers, since renameat2 is not everywhere.
  if (!posix && fstatat(to.fd, to.name, &st, AT_SYMLINK_NOFOLLOW) == 0)
    e = EEXIST;
  else if (renameat(from.fd, from.name, to.fd, to.name) != 0)
    e = errno;
  close(from.fd);
  close(to.fd);
  return e ? send_errno(s, id, e) : send_status(s, id, FX_OK);
}

static int do_readlink(sftp_session *s, uint32_t id, sftp_rd *r) {
  uint32_t plen = 0;
  const uint8_t *path = rd_str(r, &plen);
  if (r->failed)
    return send_status(s, id, FX_BAD_MESSAGE);
  sftp_target t;
  int rc = sftp_resolve(s->user, "readlink", path, plen, 0, &t);
  if (rc != FX_OK)
    return send_status(s, id, rc);
  if (t.depth < 2) {
    if (t.fd >= 0)
      close(t.fd);
    return send_status_text(s, id, FX_FAILURE, "Not a link");
  }
  char text[VPATH_MAX];
  ssize_t n = readlinkat(t.fd, t.name, text, sizeof text);
  int e = errno;
  close(t.fd);
  if (n < 0)
    return e == EINVAL ? send_status_text(s, id, FX_FAILURE, "Not a link") : send_errno(s, id, e);
  return send_name1(s, id, text, (uint32_t)n);
}

static int refuse_link(sftp_session *s, uint32_t id, const char *op) {
  sftp_refuse(s->user, op, "-", "links are not made");
  return send_status_text(s, id, FX_OP_UNSUPPORTED, "Links are not supported");
}

static int send_statvfs(sftp_session *s, uint32_t id, const struct statvfs *v, int writable) {
  sftp_wr w;
  begin(s, &w, FXP_EXTENDED_REPLY, id);
  wr_u64(&w, v->f_bsize);
  wr_u64(&w, v->f_frsize);
  wr_u64(&w, v->f_blocks);
  wr_u64(&w, v->f_bfree);
  wr_u64(&w, v->f_bavail);
  wr_u64(&w, v->f_files);
  wr_u64(&w, v->f_ffree);
  wr_u64(&w, v->f_favail);
  wr_u64(&w, v->f_fsid);
  uint64_t flag = ((v->f_flag & ST_RDONLY) || !writable ? 1 : 0) | (v->f_flag & ST_NOSUID ? 2 : 0);
  wr_u64(&w, flag);
  wr_u64(&w, v->f_namemax);
  return finish(s, &w);
}

static int ext_statvfs(sftp_session *s, uint32_t id, sftp_rd *r) {
  uint32_t plen = 0;
  const uint8_t *path = rd_str(r, &plen);
  if (r->failed)
    return send_status(s, id, FX_BAD_MESSAGE);
  sftp_target t;
  int rc = sftp_resolve(s->user, "statvfs", path, plen, 0, &t);
  if (rc != FX_OK)
    return send_status(s, id, rc);
  if (t.depth == 0)
    return send_status_text(s, id, FX_OP_UNSUPPORTED, "The root is not a file system");
  int fd = openat(t.fd, t.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  int e = errno;
  close(t.fd);
  if (fd < 0)
    return send_errno(s, id, e);
  struct statvfs v;
  rc = fstatvfs(fd, &v);
  e = errno;
  close(fd);
  return rc == 0 ? send_statvfs(s, id, &v, t.writable) : send_errno(s, id, e);
}

static int ext_handle_op(sftp_session *s, uint32_t id, sftp_rd *r, int fsync_op) {
  uint32_t hl = 0;
  const uint8_t *hb = rd_str(r, &hl);
  if (r->failed)
    return send_status(s, id, FX_BAD_MESSAGE);
  sftp_handle *h = handle_get(s, hb, hl);
  if (!h || h->kind == H_VROOT || (fsync_op && h->kind != H_FILE))
    return send_status_text(s, id, FX_FAILURE, "Invalid handle");
  int fd = h->kind == H_FILE ? h->fd : dirfd(h->dir);
  if (fsync_op)
    return fsync(fd) == 0 ? send_status(s, id, FX_OK) : send_errno(s, id, errno);
  struct statvfs v;
  if (fstatvfs(fd, &v) != 0)
    return send_errno(s, id, errno);
  return send_statvfs(s, id, &v, h->dir_writable);
}

static int ext_limits(sftp_session *s, uint32_t id) {
  sftp_wr w;
  begin(s, &w, FXP_EXTENDED_REPLY, id);
  wr_u64(&w, SFTP_MAX_PACKET);
  wr_u64(&w, SFTP_MAX_READ);
  wr_u64(&w, SFTP_MAX_WRITE);
  wr_u64(&w, SFTP_MAX_HANDLES);
  return finish(s, &w);
}

static int do_extended(sftp_session *s, uint32_t id, sftp_rd *r) {
  uint32_t nl = 0;
  const uint8_t *name = rd_str(r, &nl);
  if (r->failed)
    return send_status(s, id, FX_BAD_MESSAGE);
  char n[64];
  if (nl >= sizeof n)
    return send_status(s, id, FX_OP_UNSUPPORTED);
  memcpy(n, name, nl);
  n[nl] = 0;
  if (strlen(n) != nl)
    return send_status(s, id, FX_OP_UNSUPPORTED);
  if (strcmp(n, "posix-rename@openssh.com") == 0)
    return do_rename(s, id, r, 1);
  if (strcmp(n, "statvfs@openssh.com") == 0)
    return ext_statvfs(s, id, r);
  if (strcmp(n, "fstatvfs@openssh.com") == 0)
    return ext_handle_op(s, id, r, 0);
  if (strcmp(n, "fsync@openssh.com") == 0)
    return ext_handle_op(s, id, r, 1);
  if (strcmp(n, "limits@openssh.com") == 0)
    return ext_limits(s, id);
  if (strcmp(n, "lsetstat@openssh.com") == 0)
    return do_setstat(s, id, r, "lsetstat");
  if (strcmp(n, "hardlink@openssh.com") == 0)
    return refuse_link(s, id, "hardlink");
  return send_status(s, id, FX_OP_UNSUPPORTED);
}

static int do_init(sftp_session *s) {
  s->inited = 1;
  sftp_wr w;
  w.p = s->out;
  w.cap = OUT_CAP;
  w.len = 4;
  w.failed = 0;
  wr_u8(&w, FXP_VERSION);
  wr_u32(&w, 3);
  static const char *const EXT[][2] = {
      {"posix-rename@openssh.com", "1"}, {"statvfs@openssh.com", "2"},
      {"fstatvfs@openssh.com", "2"},     {"fsync@openssh.com", "1"},
      {"limits@openssh.com", "1"},       {"lsetstat@openssh.com", "1"},
  };
  for (const auto &e : EXT) {
    wr_cstr(&w, e[0]);
    wr_cstr(&w, e[1]);
  }
  return finish(s, &w);
}

// One whole packet body (without its length).  -1 once the session ended.
static int dispatch(sftp_session *s, const uint8_t *p, uint32_t n) {
  sftp_rd r = {p, n, 0, 0};
  uint8_t type = rd_u8(&r);
  char why[96];
  if (!s->inited) {
    if (type == FXP_INIT)
      return do_init(s);
    snprintf(why, sizeof why, "request %u before INIT", type);
    end_session(s, 1, why);
    return -1;
  }
  if (type == FXP_INIT) {
    end_session(s, 1, "second INIT");
    return -1;
  }
  uint32_t id = rd_u32(&r);
  if (r.failed) {
    end_session(s, 1, "packet without request id");
    return -1;
  }
  s->requests++;
  switch (type) {
  case FXP_OPEN: return do_open(s, id, &r);
  case FXP_CLOSE: return do_close(s, id, &r);
  case FXP_READ: return do_read(s, id, &r);
  case FXP_WRITE: return do_write(s, id, &r);
  case FXP_LSTAT: return do_stat(s, id, &r, "lstat");
  case FXP_STAT: return do_stat(s, id, &r, "stat");
  case FXP_FSTAT: return do_fstat(s, id, &r);
  case FXP_SETSTAT: return do_setstat(s, id, &r, "setstat");
  case FXP_FSETSTAT: return do_fsetstat(s, id, &r);
  case FXP_OPENDIR: return do_opendir(s, id, &r);
  case FXP_READDIR: return do_readdir(s, id, &r);
  case FXP_REMOVE: return do_remove(s, id, &r, 0);
  case FXP_MKDIR: return do_mkdir(s, id, &r);
  case FXP_RMDIR: return do_remove(s, id, &r, 1);
  case FXP_REALPATH: return do_realpath(s, id, &r);
  case FXP_RENAME: return do_rename(s, id, &r, 0);
  case FXP_READLINK: return do_readlink(s, id, &r);
  case FXP_SYMLINK: return refuse_link(s, id, "symlink");
  case FXP_EXTENDED: return do_extended(s, id, &r);
  default: return send_status(s, id, FX_OP_UNSUPPORTED);
  }
}

// ---- sessions ----

sftp_session *sftp_session_new(const char *user, quelmo_channel *ch) {
  sftp_session *s = (sftp_session *)calloc(1, sizeof(sftp_session));
  if (!s)
    return nullptr;
  s->out = (uint8_t *)malloc(OUT_CAP);
  if (!s->out) {
    free(s);
    return nullptr;
  }
  s->ch = ch;
  snprintf(s->user, sizeof s->user, "%s", user ? user : "");
  sftp_log_form(s->user_log, s->user, SFTP_USER_MAX, SFTP_USER_MAX);
  for (int i = 0; i < SFTP_MAX_HANDLES; i++)
    s->h[i].fd = -1;
  sftp_log("sftp start user=%s", s->user_log);
  return s;
}

// Checks a packet length as soon as its four bytes are known.
static int length_ok(sftp_session *s, uint32_t plen) {
  if (plen >= 1 && plen <= SFTP_MAX_PACKET)
    return 1;
  char why[96];
  snprintf(why, sizeof why, "packet length %u outside 1..%u", plen, (unsigned)SFTP_MAX_PACKET);
  end_session(s, 1, why);
  return 0;
}

int32_t sftp_session_feed(sftp_session *s, const uint8_t *data, uint32_t len) {
  if (s->ended)
    return -1;
  if (data && len == 0)
    return 0;  // an empty data message
  if (!data) {
    // End of input: whatever was answered is delivered, then the channel ends.
    if (s->ch)
      quelmo_channel_close(s->ch, 0);
    s->ended = 1;
    return 0;
  }
  while (len > 0) {
    if (s->in_len > 0) {
      // Completing a packet that arrived in pieces.
      uint32_t want = 4;
      if (s->in_len >= 4)
        want = 4 + sftp_be32(s->in);
      uint32_t take = want - s->in_len < len ? want - s->in_len : len;
      memcpy(s->in + s->in_len, data, take);
      s->in_len += take;
      data += take;
      len -= take;
      if (s->in_len == 4 && !length_ok(s, sftp_be32(s->in)))
        return -1;
      if (s->in_len >= 4 && s->in_len == 4 + sftp_be32(s->in)) {
        s->in_len = 0;
        if (dispatch(s, s->in + 4, sftp_be32(s->in)) != 0)
          return -1;
      }
      continue;
    }
    if (len >= 4) {
      uint32_t plen = sftp_be32(data);
      if (!length_ok(s, plen))
        return -1;
      if (len - 4 >= plen) {
        // Whole packet in this piece: answered from the channel's own bytes.
        if (dispatch(s, data + 4, plen) != 0)
          return -1;
        data += 4 + plen;
        len -= 4 + plen;
        continue;
      }
    }
    if (!s->in) {
      s->in = (uint8_t *)malloc(SFTP_MAX_PACKET + 4);
      if (!s->in) {
        end_session(s, 1, "out of memory");
        return -1;
      }
    }
    memcpy(s->in, data, len);
    s->in_len = len;
    len = 0;
  }
  return 0;
}

uint64_t sftp_session_output(const sftp_session *s) {
  return s->out_total;
}

void sftp_session_free(sftp_session *s) {
  if (!s)
    return;
  for (int i = 0; i < SFTP_MAX_HANDLES; i++)
    if (s->h[i].kind != H_FREE)
      handle_release(&s->h[i]);
  sftp_log("sftp end user=%s requests=%llu bytes_out=%llu", s->user_log,
           (unsigned long long)s->requests, (unsigned long long)s->out_total);
  free(s->in);
  free(s->out);
  free(s);
}

// ---- the host callbacks registered with quelmo_register_subsystem ----

void *sftp_host_open(const char *user, quelmo_channel *ch, void *) {
  sftp_session *s = sftp_session_new(user, ch);
  if (!s) {
    char user_log[SFTP_USER_MAX + 1];
    sftp_log_form(user_log, user ? user : "", SFTP_USER_MAX, SFTP_USER_MAX);
    sftp_log("sftp refused user=%s (out of memory)", user_log);
  }
  return s;
}

int32_t sftp_host_data(void *ctx, const uint8_t *data, uint32_t len, void *) {
  return sftp_session_feed((sftp_session *)ctx, data, len);
}

void sftp_host_close(void *ctx, void *) {
  sftp_session_free((sftp_session *)ctx);
}
