// SFTP version 3 attributes: the block ATTRS and NAME answers carry and
// SETSTAT, FSETSTAT, OPEN and MKDIR bring, and the long name of a listing
// entry.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "sftp_proto.h"

// Converts between struct stat and the attribute block on the wire, and formats the listing line.
// A flags word leads the block and says which fields follow, so writer and reader must keep the
// same field order. After sftp_rd_attrs, callers check flags before using a field, since absent
// ones read as 0.
void sftp_wr_attrs(sftp_wr *w, const struct stat *st) {
  wr_u32(w, ATTR_SIZE | ATTR_UIDGID | ATTR_PERMISSIONS | ATTR_ACMODTIME);
  wr_u64(w, (uint64_t)st->st_size);
  wr_u32(w, (uint32_t)st->st_uid);
  wr_u32(w, (uint32_t)st->st_gid);
  wr_u32(w, (uint32_t)st->st_mode);
  wr_u32(w, (uint32_t)st->st_atime);
  wr_u32(w, (uint32_t)st->st_mtime);
}

void sftp_fake_dir_stat(struct stat *st) {
  memset(st, 0, sizeof *st);
  st->st_mode = S_IFDIR | 0555;
  st->st_nlink = 2;
}

int sftp_send_attrs(sftp_session *s, uint32_t id, const struct stat *st) {
  sftp_wr w;
  sftp_begin(s, &w, FXP_ATTRS, id);
  sftp_wr_attrs(&w, st);
  return sftp_finish(s, &w);
}

int sftp_rd_attrs(sftp_rd *r, sftp_attrs *a) {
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
  // The pairs are discarded, but must be consumed to leave r just past the block.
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

// File type bits go too: 0104755 becomes 0755.
mode_t sftp_mode_bits(const sftp_attrs *a) {
  return (mode_t)(a->perm & 0777);
}

// Access time comes first, then modification time, the order utimensat and futimens expect.
void sftp_timespecs(const sftp_attrs *a, struct timespec ts[2]) {
  ts[0].tv_sec = (time_t)a->atime;
  ts[0].tv_nsec = 0;
  ts[1].tv_sec = (time_t)a->mtime;
  ts[1].tv_nsec = 0;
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
  // The mask moves from owner read to others execute, so 0640 gives "rw-r-----".
  for (int i = 0; i < 9; i++)
    m[1 + i] = (mode & (0400 >> i)) ? rwx[i] : '-';
  // These overwrite execute columns, so they must follow the loop: 04755 gives "rwsr-xr-x", 04644
  // "rwSr--r--".
  if (mode & S_ISUID)
    m[3] = (mode & S_IXUSR) ? 's' : 'S';
  if (mode & S_ISGID)
    m[6] = (mode & S_IXGRP) ? 's' : 'S';
  if (mode & S_ISVTX)
    m[9] = (mode & S_IXOTH) ? 't' : 'T';
  m[10] = 0;
}

void sftp_long_name(char *dst, size_t cap, const struct stat *st, const char *name) {
  char m[11], when[32];
  mode_text(m, st->st_mode);
  time_t t = st->st_mtime, now = time(nullptr);
  struct tm tm;
  // A zeroed tm still gives strftime defined input.
  if (!localtime_r(&t, &tm))
    memset(&tm, 0, sizeof tm);
  // Older or future times show the year instead of the clock; both formats fill 12 columns in the
  // C locale.
  const int64_t half_year = 182LL * 86400;
  strftime(when, sizeof when,
           ((int64_t)t > (int64_t)now - half_year && t <= now) ? "%b %e %H:%M" : "%b %e  %Y", &tm);
  snprintf(dst, cap, "%s %3u %-8u %-8u %8llu %s %s", m, (unsigned)st->st_nlink,
           (unsigned)st->st_uid, (unsigned)st->st_gid, (unsigned long long)st->st_size, when, name);
}
