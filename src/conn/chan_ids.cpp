// Channel ids and the per-connection mailbox behind them, and the exported
// calls a host thread makes with an id (send, end, pause).
#include "conn/chan_ids.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "buf/wbuf.h"
#include "conn/channel.h"
#include "conn/conn.h"
#include "plat/plat.h"

enum {
  // Every channel of the largest connection limit at once (1024 x 8).
  CID_INDEX_BITS = 13,
  CID_TABLE = 1 << CID_INDEX_BITS,
};

// One channel's side of the mailbox.
struct cid_slot {
  uint64_t id;        // 0: the slot has no id
  wbuf q;             // sent by host threads, not yet in the channel's out_buf
  uint64_t out_len;   // out_buf's length as the connection thread last published it
  uint64_t level;     // the channel's drain level (0: none)
  int32_t paused;
  int32_t ended;      // finishing or ended: sends, ends and pauses get NOENT
  int32_t end_req;
  int32_t end_status;
  int32_t arm;        // see cid_take_result
};

struct cid_box {
  pthread_mutex_t mu;
  int32_t wake_fd;
  cid_slot s[CHAN_SLOTS];
};

struct cid_entry {
  uint64_t id;
  cid_box *box;
  int32_t slot;
};

static pthread_mutex_t s_mu = PTHREAD_MUTEX_INITIALIZER;
static cid_entry s_table[CID_TABLE];
// Ids are the serial above the index bits: unique for the life of the
// process (2^51 ids), and an id names its table entry directly.
static uint64_t s_serial;
static uint32_t s_cursor;

static cid_box *s_box_new() {
  cid_box *b = (cid_box *)calloc(1, sizeof *b);
  if (!b)
    return nullptr;
  b->wake_fd = plat_wake_new();
  if (b->wake_fd < 0 || pthread_mutex_init(&b->mu, nullptr) != 0) {
    plat_sock_close(b->wake_fd);
    free(b);
    return nullptr;
  }
  return b;
}

static void s_box_free(cid_box *b) {
  pthread_mutex_destroy(&b->mu);
  plat_sock_close(b->wake_fd);
  free(b);
}

quelmo_channel_id cid_assign(conn *c, chan *ch) {
  if (ch->id)
    return ch->id;
  if (!c->cid_box && !(c->cid_box = s_box_new()))
    return 0;
  cid_box *b = c->cid_box;
  int32_t slot = (int32_t)(ch - c->chans);
  uint64_t id = 0;
  pthread_mutex_lock(&s_mu);
  for (uint32_t k = 0; k < CID_TABLE; k++) {
    uint32_t at = (s_cursor + k) & (CID_TABLE - 1);
    if (s_table[at].id == 0) {
      id = (++s_serial << CID_INDEX_BITS) | at;
      s_table[at].id = id;
      s_table[at].box = b;
      s_table[at].slot = slot;
      s_cursor = at + 1;
      break;
    }
  }
  pthread_mutex_unlock(&s_mu);
  if (id == 0)
    return 0;
  pthread_mutex_lock(&b->mu);
  cid_slot *s = &b->s[slot];
  memset(s, 0, sizeof *s);
  s->id = id;
  s->level = ch->drain_level;
  s->out_len = ch->out_buf.len;
  wb_init(&s->q, CHAN_OUT_LIMIT);
  pthread_mutex_unlock(&b->mu);
  ch->id = id;
  return id;
}

void cid_release(conn *c, chan *ch) {
  if (!ch->id)
    return;
  cid_box *b = c->cid_box;
  pthread_mutex_lock(&s_mu);
  cid_entry *e = &s_table[ch->id & (CID_TABLE - 1)];
  if (e->id == ch->id)
    memset(e, 0, sizeof *e);
  pthread_mutex_unlock(&s_mu);
  // A host call that found the entry before it went holds the mailbox now
  // or never: taking the lock waits for it, and no later call can reach us.
  pthread_mutex_lock(&b->mu);
  cid_slot *s = &b->s[ch - c->chans];
  wb_free(&s->q);
  memset(s, 0, sizeof *s);
  int left = 0;
  for (int i = 0; i < CHAN_SLOTS; i++)
    left |= b->s[i].id != 0;
  pthread_mutex_unlock(&b->mu);
  ch->id = 0;
  if (!left) {
    s_box_free(b);
    c->cid_box = nullptr;
  }
}

void cid_take(conn *c, chan *ch, cid_take_result *out) {
  memset(out, 0, sizeof *out);
  if (!ch->id)
    return;
  cid_box *b = c->cid_box;
  pthread_mutex_lock(&b->mu);
  cid_slot *s = &b->s[ch - c->chans];
  if (s->q.len > 0) {
    if (ch->out_buf.len == 0) {
      // The common case, a host thread writing alone: hand the buffer over.
      wbuf t = ch->out_buf;
      ch->out_buf = s->q;
      s->q = t;
    } else if (wb_reserve(&ch->out_buf, s->q.len) == 0) {
      wb_put(&ch->out_buf, s->q.data, s->q.len);
      wb_reset(&s->q);
    } else {
      ch->out_buf.failed = 0;  // out of memory: the bytes wait in the mailbox
    }
  }
  if (s->end_req) {
    s->end_req = 0;
    ch->exit_status = s->end_status;
    ch->finishing = 1;
  }
  if (ch->finishing || ch->close_sent)
    s->ended = 1;
  s->out_len = ch->out_buf.len;
  out->paused = s->paused;
  out->arm = s->arm;
  out->queued = s->q.len;
  s->arm = 0;
  pthread_mutex_unlock(&b->mu);
}

void cid_publish(conn *c, chan *ch) {
  if (!ch->id)
    return;
  cid_box *b = c->cid_box;
  pthread_mutex_lock(&b->mu);
  cid_slot *s = &b->s[ch - c->chans];
  s->out_len = ch->out_buf.len;
  if (ch->finishing || ch->close_sent)
    s->ended = 1;
  pthread_mutex_unlock(&b->mu);
}

int cid_paused(conn *c, chan *ch) {
  if (!ch->id)
    return 0;
  cid_box *b = c->cid_box;
  pthread_mutex_lock(&b->mu);
  int p = b->s[ch - c->chans].paused;
  pthread_mutex_unlock(&b->mu);
  return p;
}

int32_t cid_wake_fd(const conn *c) {
  return c->cid_box ? c->cid_box->wake_fd : -1;
}

void cid_wake_clear(conn *c) {
  if (c->cid_box)
    plat_wake_clear(c->cid_box->wake_fd);
}

// ---- the host's calls by id (any thread) ----

// The live slot of id with its mailbox locked, or null (nothing locked).
static cid_slot *s_lock(quelmo_channel_id id, cid_box **out) {
  cid_entry *e = &s_table[id & (CID_TABLE - 1)];
  pthread_mutex_lock(&s_mu);
  if (e->id != id) {
    pthread_mutex_unlock(&s_mu);
    return nullptr;
  }
  cid_box *b = e->box;
  int32_t slot = e->slot;
  pthread_mutex_lock(&b->mu);
  pthread_mutex_unlock(&s_mu);
  cid_slot *s = &b->s[slot];
  if (s->id != id || s->ended) {
    pthread_mutex_unlock(&b->mu);
    return nullptr;
  }
  *out = b;
  return s;
}

// Unlocks and wakes the connection thread; the descriptor stays open while
// the slot has an id, and the slot keeps its id until the mailbox lock is
// taken by the release, so it is written before that.
static void s_unlock_wake(cid_box *b) {
  plat_wake_signal(b->wake_fd);
  pthread_mutex_unlock(&b->mu);
}

extern "C" QUELMO_API int32_t quelmo_channel_send(quelmo_channel_id id, const uint8_t *data,
                                                  int32_t len) {
  if (id == 0 || len < 0 || (!data && len > 0))
    return QUELMO_ERR_ARG;
  cid_box *b = nullptr;
  cid_slot *s = s_lock(id, &b);
  if (!s)
    return QUELMO_ERR_NOENT;
  if (len == 0) {
    pthread_mutex_unlock(&b->mu);
    return 0;
  }
  uint64_t pending = s->out_len + s->q.len;
  if (pending + (uint64_t)len > CHAN_OUT_LIMIT || wb_reserve(&s->q, (uint64_t)len) != 0) {
    s->q.failed = 0;
    s->arm = 1;
    s_unlock_wake(b);
    return QUELMO_ERR_ROOM;
  }
  wb_put(&s->q, data, (uint64_t)len);
  if (s->level && pending + (uint64_t)len > s->level)
    s->arm = 1;
  s_unlock_wake(b);
  return len;
}

extern "C" QUELMO_API int32_t quelmo_channel_end(quelmo_channel_id id, int32_t exit_status) {
  if (id == 0)
    return QUELMO_ERR_ARG;
  cid_box *b = nullptr;
  cid_slot *s = s_lock(id, &b);
  if (!s)
    return QUELMO_ERR_NOENT;
  s->end_req = 1;
  s->end_status = exit_status;
  s->ended = 1;
  s_unlock_wake(b);
  return QUELMO_OK;
}

extern "C" QUELMO_API int32_t quelmo_channel_pause(quelmo_channel_id id, int32_t on) {
  if (id == 0)
    return QUELMO_ERR_ARG;
  cid_box *b = nullptr;
  cid_slot *s = s_lock(id, &b);
  if (!s)
    return QUELMO_ERR_NOENT;
  s->paused = on ? 1 : 0;
  if (on)
    s->arm = 1;
  s_unlock_wake(b);
  return QUELMO_OK;
}
