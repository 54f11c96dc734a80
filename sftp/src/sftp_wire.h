// Bounded readers and writers of SFTP fields (big-endian, strings with a
// 32-bit length).  A short read or a full buffer sets a sticky flag; later
// calls do nothing and read zeros, so a handler checks once at the end.
#pragma once
#include <stdint.h>
#include <string.h>

struct sftp_rd {
  const uint8_t *p;
  uint32_t n;
  uint32_t pos;
  int failed;
};

struct sftp_wr {
  uint8_t *p;
  uint32_t cap;
  uint32_t len;
  int failed;
};

static inline uint32_t sftp_be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static inline void sftp_put_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

static inline const uint8_t *rd_take(sftp_rd *r, uint32_t n) {
  if (r->failed || r->n - r->pos < n) {
    r->failed = 1;
    return nullptr;
  }
  const uint8_t *q = r->p + r->pos;
  r->pos += n;
  return q;
}

static inline uint8_t rd_u8(sftp_rd *r) {
  const uint8_t *q = rd_take(r, 1);
  return q ? q[0] : 0;
}

static inline uint32_t rd_u32(sftp_rd *r) {
  const uint8_t *q = rd_take(r, 4);
  return q ? sftp_be32(q) : 0;
}

static inline uint64_t rd_u64(sftp_rd *r) {
  const uint8_t *q = rd_take(r, 8);
  return q ? (uint64_t)sftp_be32(q) << 32 | sftp_be32(q + 4) : 0;
}

// A string's bytes (not NUL-terminated) and its length; null after a short read.
static inline const uint8_t *rd_str(sftp_rd *r, uint32_t *len) {
  uint32_t n = rd_u32(r);
  const uint8_t *q = rd_take(r, n);
  *len = q ? n : 0;
  return q;
}

static inline void wr_put(sftp_wr *w, const void *d, uint32_t n) {
  if (w->failed || w->cap - w->len < n) {
    w->failed = 1;
    return;
  }
  if (n)
    memcpy(w->p + w->len, d, n);
  w->len += n;
}

static inline void wr_u8(sftp_wr *w, uint8_t v) {
  wr_put(w, &v, 1);
}

static inline void wr_u32(sftp_wr *w, uint32_t v) {
  uint8_t b[4];
  sftp_put_be32(b, v);
  wr_put(w, b, 4);
}

static inline void wr_u64(sftp_wr *w, uint64_t v) {
  wr_u32(w, (uint32_t)(v >> 32));
  wr_u32(w, (uint32_t)v);
}

static inline void wr_str(sftp_wr *w, const void *d, uint32_t n) {
  wr_u32(w, n);
  wr_put(w, d, n);
}

static inline void wr_cstr(sftp_wr *w, const char *s) {
  wr_str(w, s, (uint32_t)strlen(s));
}
