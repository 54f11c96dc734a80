// The extensions: one list both advertises them in VERSION and dispatches
// EXTENDED requests, so a name is never offered without a handler.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "sftp_proto.h"

static int send_statvfs(sftp_session *s, uint32_t id, const struct statvfs *v, int writable) {
  sftp_wr w;
  sftp_begin(s, &w, FXP_EXTENDED_REPLY, id);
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
  return sftp_finish(s, &w);
}

static int ext_statvfs(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op) {
  sftp_target t;
  int rc = sftp_path_request(s, id, r, op, nullptr, &t);
  if (rc != SFTP_STEP_RESOLVED)
    return rc;
  if (t.depth == 0)
    return sftp_send_status_text(s, id, FX_OP_UNSUPPORTED, "The root is not a file system");
  int fd = openat(t.fd, t.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  int e = errno;
  close(t.fd);
  if (fd < 0)
    return sftp_send_errno(s, id, e);
  struct statvfs v;
  rc = fstatvfs(fd, &v);
  e = errno;
  close(fd);
  return rc == 0 ? send_statvfs(s, id, &v, t.writable) : sftp_send_errno(s, id, e);
}

static int handle_op(sftp_session *s, uint32_t id, sftp_rd *r, int fsync_op) {
  uint32_t hl = 0;
  const uint8_t *hb = rd_str(r, &hl);
  sftp_handle *h = nullptr;
  int rc = sftp_handle_request(s, id, r->failed, hb, hl, fsync_op ? HK_FILE : HK_FILE | HK_DIR, &h);
  if (rc != SFTP_STEP_RESOLVED)
    return rc;
  int fd = h->kind == H_FILE ? h->fd : dirfd(h->dir);
  if (fsync_op)
    return fsync(fd) == 0 ? sftp_send_status(s, id, FX_OK) : sftp_send_errno(s, id, errno);
  struct statvfs v;
  if (fstatvfs(fd, &v) != 0)
    return sftp_send_errno(s, id, errno);
  return send_statvfs(s, id, &v, h->dir_writable);
}

static int ext_fstatvfs(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *) {
  return handle_op(s, id, r, 0);
}

static int ext_fsync(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *) {
  return handle_op(s, id, r, 1);
}

static int ext_limits(sftp_session *s, uint32_t id, sftp_rd *, const sftp_op *) {
  sftp_wr w;
  sftp_begin(s, &w, FXP_EXTENDED_REPLY, id);
  wr_u64(&w, SFTP_MAX_PACKET);
  wr_u64(&w, SFTP_MAX_READ);
  wr_u64(&w, SFTP_MAX_WRITE);
  // A channel holds at most SFTP_MAX_HANDLES, a user at most SFTP_USER_HANDLES.
  wr_u64(&w, SFTP_MAX_HANDLES < SFTP_USER_HANDLES ? SFTP_MAX_HANDLES : SFTP_USER_HANDLES);
  return sftp_finish(s, &w);
}

// Writes n bytes at off, whole; 0 or the errno.
static int write_all(int fd, const uint8_t *p, size_t n, uint64_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t k = pwrite(fd, p + done, n - done, (off_t)(off + done));
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      return k < 0 ? errno : EIO;
    done += (size_t)k;
  }
  return 0;
}

static const uint64_t COPY_CHUNK = 8u << 20;

// Copies up to len bytes from offset roff of from to offset woff of to,
// stopping at the end of from; *done counts them.  sendfile keeps the bytes
// in the kernel; where it cannot take the pair of files, pread and pwrite
// through buf.  0 or the errno.
static int copy_bytes(int from, int to, uint64_t roff, uint64_t woff, uint64_t len, uint8_t *buf,
                      uint32_t cap, uint64_t *done) {
  int kernel = lseek(to, (off_t)woff, SEEK_SET) >= 0;
  while (*done < len) {
    uint64_t want = len - *done;
    if (woff + *done > (uint64_t)INT64_MAX - 1)
      return EFBIG;
    if (want > (uint64_t)INT64_MAX - (woff + *done))
      want = (uint64_t)INT64_MAX - (woff + *done);
    ssize_t n;
    if (kernel) {
      off_t at = (off_t)(roff + *done);
      n = sendfile(to, from, &at, (size_t)(want < COPY_CHUNK ? want : COPY_CHUNK));
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && *done == 0) {
        kernel = 0;  // not between these files: through the buffer
        continue;
      }
    } else {
      n = pread(from, buf, (size_t)(want < cap ? want : cap), (off_t)(roff + *done));
      if (n > 0) {
        int e = write_all(to, buf, (size_t)n, woff + *done);
        if (e)
          return e;
      }
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    if (n == 0)
      return 0;  // the end of the source
    *done += (uint64_t)n;
  }
  return 0;
}

static int refuse_copy(sftp_session *s, uint32_t id, const sftp_op *op, const sftp_handle *to,
                       int code, const char *why, const char *text) {
  sftp_refuse(s->user, op->name, to->vpath_log, why);
  return sftp_send_status_text(s, id, code, text);
}

// copy-data: read-from-handle, read-offset, read-length (0: to the end),
// write-to-handle, write-offset.  Both handles were opened through the walk,
// so a copy reaches only what the client could read and write itself; it
// runs to its end inside the request.
static int ext_copy_data(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op) {
  uint32_t fl = 0, tl = 0;
  const uint8_t *fh = rd_str(r, &fl);
  uint64_t roff = rd_u64(r);
  uint64_t len = rd_u64(r);
  const uint8_t *th = rd_str(r, &tl);
  uint64_t woff = rd_u64(r);
  // A wrong source or target handle gets the same answer.
  sftp_handle *from = nullptr, *to = nullptr;
  int rc = sftp_handle_request(s, id, r->failed, fh, fl, HK_FILE, &from);
  if (rc == SFTP_STEP_RESOLVED)
    rc = sftp_handle_request(s, id, 0, th, tl, HK_FILE, &to);
  if (rc != SFTP_STEP_RESOLVED)
    return rc;
  int from_flags = fcntl(from->fd, F_GETFL);
  int to_flags = fcntl(to->fd, F_GETFL);
  if (from_flags < 0 || to_flags < 0)
    return sftp_send_errno(s, id, errno);
  if ((from_flags & O_ACCMODE) == O_WRONLY)
    return sftp_send_status_text(s, id, FX_PERMISSION_DENIED, "Source not open for reading");
  if (!to->dir_writable)
    return refuse_copy(s, id, op, to, FX_PERMISSION_DENIED, "read-only directory",
                       "Permission denied");
  if (!to->fd_writable)
    return refuse_copy(s, id, op, to, FX_PERMISSION_DENIED, "target not open for writing",
                       "Target not open for writing");
  struct stat fst, tst;
  if (fstat(from->fd, &fst) != 0 || fstat(to->fd, &tst) != 0)
    return sftp_send_errno(s, id, errno);
  if (roff > (uint64_t)INT64_MAX)
    len = 0;  // past any end: nothing to copy
  else if (len == 0 || len > (uint64_t)INT64_MAX - roff)
    len = (uint64_t)INT64_MAX - roff;
  if (fst.st_dev == tst.st_dev && fst.st_ino == tst.st_ino) {
    // Within one file the source ends where it ended at the start, or a copy
    // onto its own tail would read what it writes; overlapping bytes are
    // refused, as the result would depend on the order of the chunks.
    uint64_t end = (uint64_t)fst.st_size;
    len = roff >= end ? 0 : (len < end - roff ? len : end - roff);
    uint64_t w = (to_flags & O_APPEND) ? end : woff;
    if (len > 0 && w < roff + len && roff < w + len)  // in this order nothing overflows
      return refuse_copy(s, id, op, to, FX_FAILURE, "copy onto itself",
                         "Source and target overlap in the same file");
  }
  if (to_flags & O_APPEND)
    woff = 0;  // the kernel writes at the end whatever the offset
  uint64_t done = 0;
  int e = copy_bytes(from->fd, to->fd, roff, woff, len, s->out, OUT_CAP, &done);
  from->bytes_read += done;
  to->bytes_written += done;
  sftp_log("sftp copy user=%s from=%s to=%s bytes=%llu", s->user_log, from->vpath_log,
           to->vpath_log, (unsigned long long)done);
  return e ? sftp_send_errno(s, id, e) : sftp_send_status(s, id, FX_OK);
}

struct ext_row {
  const char *name;
  const char *version;  // advertised in VERSION; null: answered, not offered
  sftp_op op;
};

// VERSION lists them in this order.  A client asking for hardlink@openssh.com
// unprompted is told links are not made, as SYMLINK is.
static const ext_row s_exts[] = {
    {"posix-rename@openssh.com", "1", {"rename", 1, sftp_ext_posix_rename}},
    {"statvfs@openssh.com", "2", {"statvfs", 0, ext_statvfs}},
    {"fstatvfs@openssh.com", "2", {"fstatvfs", 0, ext_fstatvfs}},
    {"fsync@openssh.com", "1", {"fsync", 0, ext_fsync}},
    {"limits@openssh.com", "1", {"limits", 0, ext_limits}},
    {"lsetstat@openssh.com", "1", {"lsetstat", 1, sftp_req_setstat}},
    {"copy-data", "1", {"copy-data", 1, ext_copy_data}},
    {"home-directory", "1", {"home-directory", 0, sftp_ext_home_directory}},
    {"expand-path@openssh.com", "1", {"expand-path", 0, sftp_ext_expand_path}},
    {"hardlink@openssh.com", nullptr, {"hardlink", 1, sftp_req_link}},
};

void sftp_ext_advertise(sftp_wr *w) {
  for (const ext_row &e : s_exts) {
    if (!e.version)
      continue;
    wr_cstr(w, e.name);
    wr_cstr(w, e.version);
  }
}

int sftp_req_extended(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *) {
  uint32_t nl = 0;
  const uint8_t *name = rd_str(r, &nl);
  if (r->failed)
    return sftp_send_status(s, id, FX_BAD_MESSAGE);
  for (const ext_row &e : s_exts)
    if (strlen(e.name) == nl && memcmp(e.name, name, nl) == 0)
      return e.op.fn(s, id, r, &e.op);
  return sftp_send_status(s, id, FX_OP_UNSUPPORTED);
}
