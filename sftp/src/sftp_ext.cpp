// The extensions: one list both advertises them in VERSION and dispatches
// EXTENDED requests, so a name is never offered without a handler.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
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
  if (r->failed)
    return sftp_send_status(s, id, FX_BAD_MESSAGE);
  sftp_handle *h = sftp_handle_get(s, hb, hl);
  if (!h || h->kind == H_VROOT || (fsync_op && h->kind != H_FILE))
    return sftp_send_status_text(s, id, FX_FAILURE, "Invalid handle");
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
  wr_u64(&w, SFTP_MAX_HANDLES);
  return sftp_finish(s, &w);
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
