#include "buf/wbuf.h"

#include <cstdlib>
#include <cstring>

#include "crypto/secure.h"
#include "plat/plat.h"

static const uint64_t DEFAULT_LIMIT = 67108864;

void wb_init(wbuf *b, uint64_t limit) {
  b->data = nullptr;
  b->len = 0;
  b->cap = 0;
  b->failed = 0;
  b->limit = limit ? limit : DEFAULT_LIMIT;
  b->head = 0;
}

// The limit and the size tell how a block was obtained; neither changes
// while the block exists.
static int s_mapped(const wbuf *b) {
  return b->limit >= WB_QUEUE_LIMIT;
}

static uint8_t *s_block_alloc(const wbuf *b, uint64_t size) {
  return (uint8_t *)(s_mapped(b) ? plat_map(size) : malloc(size));
}

static void s_block_release(const wbuf *b, uint8_t *p, uint64_t size) {
  qm_wipe(p, size);
  if (s_mapped(b))
    plat_unmap(p, size);
  else
    free(p);
}

void wb_free(wbuf *b) {
  if (b->data)
    s_block_release(b, b->data - b->head, b->head + b->cap);
  b->data = nullptr;
  b->len = 0;
  b->cap = 0;
  b->head = 0;
}

// Back to the block's start; the consumed front becomes room again.
static void s_rewind(wbuf *b) {
  if (b->head == 0)
    return;
  b->data -= b->head;
  b->cap += b->head;
  b->head = 0;
}

void wb_reset(wbuf *b) {
  b->len = 0;
  b->failed = 0;
  s_rewind(b);
}

// The live bytes to the block's start: one move, which the caller has made
// worth it (the front it frees is at least as large as what moves).
static void s_compact(wbuf *b) {
  uint8_t *base = b->data - b->head;
  memmove(base, b->data, b->len);
  s_rewind(b);
}

// Room for m more bytes: the consumed front first, then doubling growth from
// 256 (a queue: from a page), capped at the limit.
static int wb_room(wbuf *b, uint64_t m) {
  if (b->failed)
    return -1;
  if (m > b->limit || b->len > b->limit - m) {
    b->failed = 1;
    return -1;
  }
  if (b->len + m <= b->cap)
    return 0;
  uint64_t block = b->head + b->cap;
  if (b->head >= b->len && b->len + m <= block) {
    s_compact(b);
    return 0;
  }
  uint64_t c = block ? block : s_mapped(b) ? WB_MAP_MIN : 256;
  while (c < b->len + m)
    c *= 2;
  if (c > b->limit)
    c = b->limit;
  if (c <= block) {
    // At the limit: the block cannot grow, but the bytes fit once moved.
    s_compact(b);
    return 0;
  }
  // realloc would leave the old copy of possibly secret bytes behind unwiped.
  uint8_t *nd = s_block_alloc(b, c);
  if (!nd) {
    b->failed = 1;
    return -1;
  }
  if (b->data) {
    memcpy(nd, b->data, b->len);
    s_block_release(b, b->data - b->head, block);
  }
  b->data = nd;
  b->cap = c;
  b->head = 0;
  return 0;
}

int wb_reserve(wbuf *b, uint64_t n) {
  return wb_room(b, n);
}

void wb_put(wbuf *b, const void *p, uint64_t n) {
  if (n == 0)
    return;
  if (wb_room(b, n) != 0)
    return;
  memcpy(b->data + b->len, p, n);
  b->len += n;
}

void wb_u8(wbuf *b, uint8_t v) {
  wb_put(b, &v, 1);
}

void wb_u32(wbuf *b, uint32_t v) {
  uint8_t t[4];
  put_u32be(t, v);
  wb_put(b, t, 4);
}

void wb_u64(wbuf *b, uint64_t v) {
  wb_u32(b, (uint32_t)(v >> 32));
  wb_u32(b, (uint32_t)v);
}

void wb_str(wbuf *b, const void *p, uint64_t n) {
  wb_u32(b, (uint32_t)n);
  wb_put(b, p, n);
}

void wb_cstr(wbuf *b, const char *s) {
  wb_str(b, s, strlen(s));
}

void wb_mpint(wbuf *b, const uint8_t *mag, uint64_t n) {
  while (n > 0 && mag[0] == 0) {
    mag++;
    n--;
  }
  if (n == 0) {
    wb_u32(b, 0);
    return;
  }
  if (mag[0] < 0x80) {
    wb_str(b, mag, n);
    return;
  }
  wb_u32(b, (uint32_t)(n + 1));
  wb_u8(b, 0);
  wb_put(b, mag, n);
}

void wb_consume(wbuf *b, uint64_t n) {
  if (n < b->len) {
    b->data += n;
    b->head += n;
    b->cap -= n;
    b->len -= n;
  } else {
    b->len = 0;
    s_rewind(b);
  }
}

void rb_init(rbuf *r, const void *p, uint64_t n) {
  r->data = (const uint8_t *)p;
  r->len = n;
  r->pos = 0;
  r->failed = 0;
}

uint64_t rb_left(const rbuf *r) {
  return r->failed ? 0 : r->len - r->pos;
}

const uint8_t *rb_raw(rbuf *r, uint64_t n) {
  if (r->failed)
    return nullptr;
  if (n > r->len - r->pos) {
    r->failed = 1;
    return nullptr;
  }
  const uint8_t *p = r->data + r->pos;
  r->pos += n;
  return p;
}

uint8_t rb_u8(rbuf *r) {
  const uint8_t *p = rb_raw(r, 1);
  return p ? p[0] : 0;
}

uint32_t rb_u32(rbuf *r) {
  const uint8_t *p = rb_raw(r, 4);
  return p ? get_u32be(p) : 0;
}

int rb_bool(rbuf *r) {
  const uint8_t *p = rb_raw(r, 1);
  return p && p[0] ? 1 : 0;
}

const uint8_t *rb_str(rbuf *r, uint64_t *out_len) {
  uint32_t n = rb_u32(r);
  const uint8_t *p = rb_raw(r, n);
  if (!p)
    return nullptr;
  *out_len = n;
  return p;
}

int rb_cstr(rbuf *r, char *dst, uint64_t dst_size) {
  uint64_t n = 0;
  const uint8_t *p = rb_str(r, &n);
  if (p && n < dst_size && !memchr(p, 0, n)) {
    memcpy(dst, p, n);
    dst[n] = 0;
    return 0;
  }
  r->failed = 1;
  if (dst_size)
    dst[0] = 0;
  return -1;
}

const uint8_t *rb_mpint(rbuf *r, uint64_t *out_len) {
  uint64_t n = 0;
  const uint8_t *p = rb_str(r, &n);
  if (!p)
    return nullptr;
  if (n > 0 && (p[0] & 0x80)) {
    r->failed = 1;
    return nullptr;
  }
  while (n > 0 && p[0] == 0) {
    p++;
    n--;
  }
  *out_len = n;
  return p;
}
