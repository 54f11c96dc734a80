// SSH wire data: a growable output buffer with a hard limit and a read cursor
// over a caller-owned span.  Both fail stickily: build or read a whole message,
// then check once.
//
// wbuf contract:
// - data[0 .. len) are the bytes written and not yet consumed, contiguous;
//   cap counts the bytes from data to the end of the block, so an append of
//   m bytes writes in place while len + m <= cap.  A caller may write there
//   itself after wb_reserve and then raise len.
// - limit bounds len (0 at wb_init means 64 MiB) and the block's size; the
//   block grows by doubling from 256 bytes and ends at exactly limit.
// - failed is sticky: a refused append (limit or memory) sets it and every
//   later append does nothing; only wb_reset clears it.
// - wb_consume moves data forward over the consumed bytes (head counts them)
//   instead of moving the rest; the block is compacted only when an append
//   needs the room and the consumed front is at least as large as what moves,
//   and emptying the buffer rewinds to the block's start at no cost.
// - wb_free wipes the whole block, consumed front included, before releasing
//   it; wb_reset keeps the block without wiping it.
// - Queues (a limit of WB_QUEUE_LIMIT or more: a connection's input and send
//   queues, its KEXINIT copies, channel buffers) take every block as mapped
//   pages of their own, the first WB_MAP_MIN bytes, so freeing one gives it
//   back to the system at once, whatever the C library's allocator would keep
//   in the arena of the thread that used it.  Messages (smaller limits) live
//   briefly and stay on the heap, where a block is cheaper to get.
#pragma once
#include <cstddef>
#include <cstdint>

struct wbuf {
  uint8_t *data;
  uint64_t len;
  uint64_t cap;
  int32_t failed;
  uint64_t limit;
  uint64_t head;  // consumed bytes in front of data, still part of the block
};

// A queue's first block: a page.  Queues are never on the heap, small ones
// included: an idle session's queues hold a few KiB for its whole life, and on
// glibc what a thread arena held below its first 128 KiB stays resident after
// the thread has gone.
static const uint64_t WB_MAP_MIN = 4096;
static const uint64_t WB_QUEUE_LIMIT = 262144;

struct rbuf {
  const uint8_t *data;
  uint64_t len;
  uint64_t pos;
  int32_t failed;
};

void wb_init(wbuf *b, uint64_t limit);
void wb_free(wbuf *b);
void wb_reset(wbuf *b);
int wb_reserve(wbuf *b, uint64_t n);
void wb_put(wbuf *b, const void *p, uint64_t n);
void wb_u8(wbuf *b, uint8_t v);
void wb_u32(wbuf *b, uint32_t v);
void wb_u64(wbuf *b, uint64_t v);
void wb_str(wbuf *b, const void *p, uint64_t n);
void wb_cstr(wbuf *b, const char *s);
void wb_mpint(wbuf *b, const uint8_t *mag, uint64_t n);
void wb_consume(wbuf *b, uint64_t n);

void rb_init(rbuf *r, const void *p, uint64_t n);
uint64_t rb_left(const rbuf *r);
const uint8_t *rb_raw(rbuf *r, uint64_t n);
uint8_t rb_u8(rbuf *r);
uint32_t rb_u32(rbuf *r);
int rb_bool(rbuf *r);
const uint8_t *rb_str(rbuf *r, uint64_t *out_len);
int rb_cstr(rbuf *r, char *dst, uint64_t dst_size);
const uint8_t *rb_mpint(rbuf *r, uint64_t *out_len);

// Big-endian helpers for code that frames bytes outside a wbuf.
inline uint32_t get_u32be(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline void put_u32be(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
