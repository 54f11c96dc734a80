// Requests on handles: OPEN and OPENDIR hand them out, CLOSE, READ, WRITE,
// FSTAT, FSETSTAT and READDIR use them.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "sftp_proto.h"

// Keeps a session's table of open files and directories and serves the requests that work through
// it. OPEN and OPENDIR first claim a free slot and one unit of the user's handle budget, then open
// the path and fill the slot; handle_unclaim returns the unit if the slot stayed empty. Later
// requests pass the client's 8 bytes through sftp_handle_request, which finds the slot, checks its
// kind and answers a refusal itself. The kind marks a slot as in use, so it is set only once what
// the slot owns exists. sftp_handle_release closes that, wipes the slot and gives the unit back.
enum {
  PF_READ = 0x1,
  PF_WRITE = 0x2,
  PF_APPEND = 0x4,
  PF_CREAT = 0x8,
  PF_TRUNC = 0x10,
  PF_EXCL = 0x20,
};

enum {
  READDIR_BATCH = 100,
  ENTRY_ROOM = 2048,  // more than one listing entry can take
};

// Handles are 8 bytes: slot and generation, so a stale handle of a reused
// slot is not taken for the new one.
static int send_handle(sftp_session *s, uint32_t id, int32_t index) {
  uint8_t hb[8];
  // Slot 3 with generation 42 goes out as 00 00 00 03 00 00 00 2a; sftp_handle_get reads it back
  // in the same order.
  sftp_put_be32(hb, (uint32_t)index);
  sftp_put_be32(hb + 4, s->h[index].gen);
  sftp_wr w;
  sftp_begin(s, &w, FXP_HANDLE, id);
  wr_str(&w, hb, 8);
  return sftp_finish(s, &w);
}

sftp_handle *sftp_handle_get(sftp_session *s, const uint8_t *hb, uint32_t len) {
  if (!hb || len != 8)
    return nullptr;
  uint32_t i = sftp_be32(hb);
  // The range test must come first, as i comes from the client and indexes the table. The H_FREE
  // test matters too: a released slot has generation 0, which a made-up handle could match.
  if (i >= SFTP_MAX_HANDLES || s->h[i].kind == H_FREE || s->h[i].gen != sftp_be32(hb + 4))
    return nullptr;
  return &s->h[i];
}

static int s_answered(int sent) {
  return sent == 0 ? SFTP_STEP_ANSWERED : SFTP_STEP_ENDED;
}

// On SFTP_STEP_RESOLVED *h is usable. With any other result the reply has been tried already, so
// the caller must return it and send nothing more. *h can be non-null even then, when the handle
// is of the wrong kind, so go by the result and not by the pointer.
int sftp_handle_request(sftp_session *s, uint32_t id, int bad, const uint8_t *hb, uint32_t len,
                        int32_t kinds, sftp_handle **h) {
  if (bad)
    return s_answered(sftp_send_status(s, id, FX_BAD_MESSAGE));
  *h = sftp_handle_get(s, hb, len);
  // kinds is a mask with one bit per kind: a kind numbered 2 is tested as bit 4. A stale handle
  // and one of the wrong kind get the same answer.
  if (!*h || !(kinds & (1 << (*h)->kind)))
    return s_answered(sftp_send_status_text(s, id, FX_FAILURE, "Invalid handle"));
  return SFTP_STEP_RESOLVED;
}

void sftp_handle_release(sftp_session *s, sftp_handle *h) {
  // Makes a second release harmless; without it the budget would be given back twice for one
  // claim.
  if (h->kind == H_FREE)
    return;
  if (h->kind == H_FILE && h->fd >= 0)
    close(h->fd);
  // closedir also closes the descriptor that fdopendir took over, so there is no separate close
  // for a directory.
  if (h->kind == H_DIR && h->dir)
    closedir(h->dir);
  free(h->vroot);
  memset(h, 0, sizeof *h);
  // The wipe leaves 0, which is a valid descriptor number, so "none" has to be set as -1.
  h->fd = -1;
  sftp_budget_give(s->user);
  // A slot is free again, so the next time the table fills up is logged anew.
  s->handles_warned = 0;
}

static void vpath_log_form(char *dst, const char *vpath) {
  sftp_log_form(dst, vpath, LOG_PATH, LOG_PATH);
}

// A free slot for OPEN or OPENDIR, counted in the user's budget:
// SFTP_STEP_RESOLVED with *index set, or the refusal answered.  The slot
// stays H_FREE until the request fills it; handle_unclaim gives back one it
// did not fill.  Each refusal is logged once, not once per request, so a
// client asking on and on does not flood the ring.
static int handle_claim(sftp_session *s, uint32_t id, const sftp_op *op, const uint8_t *path,
                        uint32_t len, int32_t *index) {
  int32_t i = 0;
  while (i < SFTP_MAX_HANDLES && s->h[i].kind != H_FREE)
    i++;
  char why[64] = "";
  int first = 0;
  // With the table full no budget is taken, so this refusal has nothing to give back.
  if (i == SFTP_MAX_HANDLES) {
    snprintf(why, sizeof why, "too many open handles");
    first = !s->handles_warned;
    s->handles_warned = 1;
  } else {
    int b = sftp_budget_take(s->user, &first);
    if (b == SFTP_BUDGET_USER_FULL)
      snprintf(why, sizeof why, "handle budget of %d per user reached", (int)SFTP_USER_HANDLES);
    else if (b == SFTP_BUDGET_TABLE_FULL)
      snprintf(why, sizeof why, "handle budget full for %d users", (int)SFTP_BUDGET_USERS);
  }
  // An empty why means the claim was granted. The client gets one text for all three refusals; the
  // exact reason goes to the log only.
  if (why[0]) {
    if (first) {
      char raw[LOG_PATH + 1];
      sftp_raw_log_form(raw, path, len);
      sftp_refuse(s->user, op->name, raw, why);
    }
    return sftp_send_status_text(s, id, FX_FAILURE, "Too many open handles") == 0
               ? SFTP_STEP_ANSWERED
               : SFTP_STEP_ENDED;
  }
  sftp_handle *h = &s->h[i];
  // A failed OPENDIR can leave its log path in a free slot, so the slot is cleared again here.
  memset(h, 0, sizeof *h);
  h->fd = -1;
  // The counter belongs to the session, not to the slot, so wiping a slot does not bring its old
  // generation back.
  h->gen = ++s->gen_next;
  *index = i;
  return SFTP_STEP_RESOLVED;
}

// Looks at the slot and not at rc: if the slot was filled but sending the handle failed, the unit
// stays with the slot until its release.
static int handle_unclaim(sftp_session *s, int32_t index, int rc) {
  if (s->h[index].kind == H_FREE)
    sftp_budget_give(s->user);
  return rc;
}

// OPEN into the claimed slot index; the slot stays free when it fails.
static int open_file(sftp_session *s, uint32_t id, const sftp_op *op, const uint8_t *path,
                     uint32_t plen, uint32_t pflags, const sftp_attrs &a, int32_t index) {
  sftp_handle *h = &s->h[index];
  // The open flags say whether this open changes anything.
  int32_t writes = op->writes || (pflags & (PF_WRITE | PF_APPEND | PF_CREAT | PF_TRUNC | PF_EXCL));
  sftp_target t;
  int rc = sftp_path_resolve(s, id, op, writes, path, plen, &t);
  if (rc != SFTP_STEP_RESOLVED)
    return rc;
  // The virtual root has fd -1, while a served directory comes with an open descriptor that must
  // be closed here.
  if (t.depth < 2) {
    if (t.fd >= 0)
      close(t.fd);
    return sftp_send_status_text(s, id, FX_FAILURE, "Is a directory");
  }
  // Write, create and truncate together are 0x1a and give O_WRONLY | O_CREAT | O_TRUNC. Append
  // without PF_WRITE still opens for reading only.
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
  mode_t mode = (a.flags & ATTR_PERMISSIONS) ? sftp_mode_bits(&a) : 0666;
  // O_NONBLOCK: opening a FIFO or a device must not stall the connection;
  // anything but a regular file is refused right after.
  int fd = openat(t.fd, t.name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  // Saved at once, since the close below may change errno.
  int e = errno;
  close(t.fd);
  if (fd < 0) {
    if (e == ELOOP) {
      sftp_refuse(s->user, op->name, t.vpath, "symbolic link not followed");
      return sftp_send_status(s, id, FX_PERMISSION_DENIED);
    }
    return sftp_send_errno(s, id, e);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return sftp_send_status_text(s, id, FX_FAILURE, "Not a regular file");
  }
  h->kind = H_FILE;
  h->fd = fd;
  // WRITE needs both flags. FSETSTAT asks for dir_writable alone, so a mode can be changed through
  // a handle opened for reading.
  h->dir_writable = t.writable;
  h->fd_writable = (flags & O_ACCMODE) != O_RDONLY;
  vpath_log_form(h->vpath_log, t.vpath);
  sftp_log("sftp open user=%s path=%s flags=0x%x", s->user_log, h->vpath_log, pflags & 0x3f);
  return send_handle(s, id, index);
}

int sftp_req_open(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op) {
  uint32_t plen = 0;
  const uint8_t *path = rd_str(r, &plen);
  uint32_t pflags = rd_u32(r);
  sftp_attrs a;
  if (sftp_rd_attrs(r, &a) != 0)
    return sftp_send_status(s, id, FX_BAD_MESSAGE);
  int32_t index = 0;
  // Claimed before the path is touched, so a refusal for lack of handles neither creates nor
  // truncates a file.
  int rc = handle_claim(s, id, op, path, plen, &index);
  if (rc != SFTP_STEP_RESOLVED)
    return rc;
  return handle_unclaim(s, index, open_file(s, id, op, path, plen, pflags, a, index));
}

int sftp_req_close(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *) {
  uint32_t hl = 0;
  const uint8_t *hb = rd_str(r, &hl);
  sftp_handle *h = nullptr;
  int rc = sftp_handle_request(s, id, r->failed, hb, hl, HK_ANY, &h);
  if (rc != SFTP_STEP_RESOLVED)
    return rc;
  rc = 0;
  if (h->kind == H_FILE) {
    sftp_log("sftp close user=%s path=%s read=%llu written=%llu", s->user_log, h->vpath_log,
             (unsigned long long)h->bytes_read, (unsigned long long)h->bytes_written);
    rc = close(h->fd);
    // Closed above to learn its result; -1 keeps sftp_handle_release from closing the same number
    // again.
    h->fd = -1;
  }
  int e = errno;
  sftp_handle_release(s, h);
  return rc == 0 ? sftp_send_status(s, id, FX_OK) : sftp_send_errno(s, id, e);
}

int sftp_req_read(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *) {
  uint32_t hl = 0;
  const uint8_t *hb = rd_str(r, &hl);
  uint64_t off = rd_u64(r);
  uint32_t len = rd_u32(r);
  sftp_handle *h = nullptr;
  int rc = sftp_handle_request(s, id, r->failed, hb, hl, HK_FILE, &h);
  if (rc != SFTP_STEP_RESOLVED)
    return rc;
  if (off > (uint64_t)INT64_MAX)
    return sftp_send_status(s, id, FX_EOF);
  if (len > SFTP_MAX_READ)
    len = SFTP_MAX_READ;  // as limits@openssh.com announces; clients accept short reads
  ssize_t n;
  do {
    // Reads straight into the reply behind its header, which saves a copy. The out buffer must
    // therefore hold DATA_HDR + SFTP_MAX_READ bytes.
    n = pread(h->fd, s->out + DATA_HDR, len, (off_t)off);
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    return sftp_send_errno(s, id, errno);
  if (n == 0)
    return sftp_send_status(s, id, FX_EOF);
  h->bytes_read += (uint64_t)n;
  // The length word does not count its own 4 bytes. The header is 4 + 1 + 4 + 4 = 13 bytes, so 100
  // bytes of data give a length of 109 and 113 bytes sent.
  sftp_put_be32(s->out, (uint32_t)(DATA_HDR - 4 + n));
  s->out[4] = FXP_DATA;
  sftp_put_be32(s->out + 5, id);
  sftp_put_be32(s->out + 9, (uint32_t)n);
  return sftp_emit(s, s->out, (uint32_t)(DATA_HDR + n));
}

int sftp_req_write(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *) {
  uint32_t hl = 0, len = 0;
  const uint8_t *hb = rd_str(r, &hl);
  uint64_t off = rd_u64(r);
  const uint8_t *data = rd_str(r, &len);
  sftp_handle *h = nullptr;
  int rc = sftp_handle_request(s, id, r->failed, hb, hl, HK_FILE, &h);
  if (rc != SFTP_STEP_RESOLVED)
    return rc;
  if (!h->fd_writable || !h->dir_writable)
    return sftp_send_status(s, id, FX_PERMISSION_DENIED);
  // Subtracting on the right avoids overflow in off + len. For 10 bytes the highest offset let
  // through is INT64_MAX - 10, so off + done below always fits off_t.
  if (off > (uint64_t)INT64_MAX - len)
    return sftp_send_status_text(s, id, FX_FAILURE, "File too large");
  uint32_t done = 0;
  while (done < len) {
    // pwrite may take only part of the data, so the loop goes on from done. On Linux a file opened
    // with O_APPEND is appended to whatever the offset.
    ssize_t n = pwrite(h->fd, data + done, len - done, (off_t)(off + done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return sftp_send_errno(s, id, errno);
    if (n == 0)
      return sftp_send_status(s, id, FX_FAILURE);
    done += (uint32_t)n;
  }
  // Reached only when everything was written; a request that fails midway adds nothing to the
  // count.
  h->bytes_written += len;
  return sftp_send_status(s, id, FX_OK);
}

int sftp_req_fstat(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *) {
  uint32_t hl = 0;
  const uint8_t *hb = rd_str(r, &hl);
  sftp_handle *h = nullptr;
  int rc = sftp_handle_request(s, id, r->failed, hb, hl, HK_ANY, &h);
  if (rc != SFTP_STEP_RESOLVED)
    return rc;
  struct stat st;
  if (h->kind == H_VROOT) {
    sftp_fake_dir_stat(&st);
    return sftp_send_attrs(s, id, &st);
  }
  // dirfd only lends the stream's descriptor, so it must not be closed here.
  int fd = h->kind == H_FILE ? h->fd : dirfd(h->dir);
  if (fstat(fd, &st) != 0)
    return sftp_send_errno(s, id, errno);
  return sftp_send_attrs(s, id, &st);
}

int sftp_req_fsetstat(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op) {
  uint32_t hl = 0;
  const uint8_t *hb = rd_str(r, &hl);
  sftp_attrs a;
  sftp_handle *h = nullptr;
  int rc = sftp_handle_request(s, id, sftp_rd_attrs(r, &a) != 0, hb, hl, HK_FILE | HK_DIR, &h);
  if (rc != SFTP_STEP_RESOLVED)
    return rc;
  if (a.flags & ATTR_UIDGID)
    return sftp_send_status_text(s, id, FX_OP_UNSUPPORTED, "Owner changes are not supported");
  // The same refusals SETSTAT's path gives: a served directory itself is
  // the host's, and nothing in a read-only one changes.
  if (h->served_dir || !h->dir_writable) {
    sftp_refuse(s->user, op->name, h->vpath_log,
                h->served_dir ? "served directory level" : "read-only directory");
    return sftp_send_status(s, id, FX_PERMISSION_DENIED);
  }
  int fd = h->kind == H_FILE ? h->fd : dirfd(h->dir);
  // The changes run in order and stop at the first error, without undoing earlier ones: if fchmod
  // fails after ftruncate, the new size stays and the client gets fchmod's error.
  int e = 0;
  if ((a.flags & ATTR_SIZE) && ftruncate(fd, (off_t)a.size) != 0)
    e = errno;
  if (!e && (a.flags & ATTR_PERMISSIONS) && fchmod(fd, sftp_mode_bits(&a)) != 0)
    e = errno;
  if (!e && (a.flags & ATTR_ACMODTIME)) {
    struct timespec ts[2];
    sftp_timespecs(&a, ts);
    if (futimens(fd, ts) != 0)
      e = errno;
  }
  return e ? sftp_send_errno(s, id, e) : sftp_send_status(s, id, FX_OK);
}

// OPENDIR into the claimed slot index; the slot stays free when it fails.
static int open_dir(sftp_session *s, uint32_t id, const sftp_op *op, const uint8_t *path,
                    uint32_t plen, int32_t index) {
  sftp_handle *h = &s->h[index];
  sftp_target t;
  int rc = sftp_path_resolve(s, id, op, op->writes, path, plen, &t);
  if (rc != SFTP_STEP_RESOLVED)
    return rc;
  vpath_log_form(h->vpath_log, t.vpath);
  if (t.depth == 0) {
    h->vroot = (char(*)[SFTP_NAME_MAX + 1]) malloc(SFTP_MAX_DIRS * (SFTP_NAME_MAX + 1));
    if (!h->vroot)
      return sftp_send_status(s, id, FX_FAILURE);
    // Only names are kept; READDIR looks each one up again, so a directory removed in between
    // drops out of the listing.
    h->vroot_n = sftp_dir_visible(s->user, h->vroot, SFTP_MAX_DIRS);
    h->kind = H_VROOT;
    return send_handle(s, id, index);
  }
  int fd = openat(t.fd, t.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int e = errno;
  // With O_DIRECTORY a link may fail as ENOTDIR, just like a plain file, so fstatat tells them
  // apart. It only picks the answer, as the open has already failed.
  if (fd < 0 && (e == ELOOP || e == ENOTDIR)) {
    struct stat st;
    if (fstatat(t.fd, t.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      close(t.fd);
      sftp_refuse(s->user, op->name, t.vpath, "symbolic link not followed");
      return sftp_send_status(s, id, FX_PERMISSION_DENIED);
    }
  }
  close(t.fd);
  if (fd < 0)
    return sftp_send_errno(s, id, e);
  // On success the stream owns fd; on failure it is still ours to close.
  DIR *d = fdopendir(fd);
  if (!d) {
    e = errno;
    close(fd);
    return sftp_send_errno(s, id, e);
  }
  h->kind = H_DIR;
  h->dir = d;
  h->dir_writable = t.writable;
  h->served_dir = t.depth == 1;
  return send_handle(s, id, index);
}

int sftp_req_opendir(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *op) {
  uint32_t plen = 0;
  const uint8_t *path = rd_str(r, &plen);
  if (r->failed)
    return sftp_send_status(s, id, FX_BAD_MESSAGE);
  int32_t index = 0;
  int rc = handle_claim(s, id, op, path, plen, &index);
  if (rc != SFTP_STEP_RESOLVED)
    return rc;
  return handle_unclaim(s, index, open_dir(s, id, op, path, plen, index));
}

// Name, long form, then attributes, the order of a NAME entry. The two strings take at most 4 +
// 255 + 4 + 382 = 645 bytes, well within ENTRY_ROOM.
static void wr_entry(sftp_wr *w, const char *name, const struct stat *st) {
  char ln[VCOMP_MAX + 128];
  sftp_long_name(ln, sizeof ln, st, name);
  wr_cstr(w, name);
  wr_cstr(w, ln);
  sftp_wr_attrs(w, st);
}

int sftp_req_readdir(sftp_session *s, uint32_t id, sftp_rd *r, const sftp_op *) {
  uint32_t hl = 0;
  const uint8_t *hb = rd_str(r, &hl);
  sftp_handle *h = nullptr;
  int rc = sftp_handle_request(s, id, r->failed, hb, hl, HK_DIR | HK_VROOT, &h);
  if (rc != SFTP_STEP_RESOLVED)
    return rc;
  sftp_wr w;
  sftp_begin(s, &w, FXP_NAME, id);
  // The number of entries is known only at the end, so a zero holds its place and is overwritten
  // before sending.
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
        sftp_fake_dir_stat(&st);
      // Mode 0755 is shown as 0555 in a read-only directory.
      if (!dv.writable)
        st.st_mode &= ~(mode_t)0222;
      wr_entry(&w, h->vroot[i], &st);
      n++;
    }
    // The whole root goes out in one reply, so the next READDIR finds no names and answers end of
    // file.
    h->vroot_n = 0;
  } else {
    // Room is checked before readdir, because an entry already taken from the stream would be lost
    // if it did not fit. The stream keeps its position for the next request.
    while (n < READDIR_BATCH && w.len + ENTRY_ROOM < w.cap) {
      errno = 0;
      struct dirent *de = readdir(h->dir);
      if (!de)
        break;
      if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
        continue;
      struct stat st;
      // Links are listed as links. Skipped names are not counted and do not end the loop, so a run
      // of them is not mistaken for the end of the listing.
      if (fstatat(dirfd(h->dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;  // removed meanwhile
      wr_entry(&w, de->d_name, &st);
      n++;
    }
  }
  if (n == 0)
    return sftp_send_status(s, id, FX_EOF);
  sftp_put_be32(w.p + count_at, n);
  return sftp_finish(s, &w);
}
