// Connection protocol: session channels, window flow control, channel
// requests (subsystem and exec) and the host's handle calls.
#include "conn/channel.h"

#include <pthread.h>
#include <string.h>

#include "conn/chan_exec.h"
#include "conn/chan_ids.h"
#include "conn/conn.h"
#include "conn/dispatch.h"
#include "conn/packet.h"
#include "conn/ssh_proto.h"
#include "exec/proc.h"
#include "plat/plat.h"
#include "state/log.h"
#include "state/state.h"
#include "state/subsys.h"

enum {
  GLOBAL_NAME_FIELD = 128,  // up to 127 bytes
  TYPE_FIELD = 64,          // channel types, request types, subsystem names
  LOG_ARGV = 599,
};

// The open slot a message names, or null for a number above 7 or a free slot.
static chan *chan_by_id(conn *c, uint32_t id) {
  if (id >= CHAN_SLOTS || !c->chans[id].in_use)
    return nullptr;
  return &c->chans[id];
}

static void send_built(conn *c, wbuf *w) {
  send_payload(c, w);
  wb_free(w);
}

void chan_send_simple(conn *c, chan *ch, uint8_t msg) {
  wbuf w;
  wb_init(&w, 16);
  wb_u8(&w, msg);
  wb_u32(&w, ch->peer_id);
  send_built(c, &w);
}

static void answer_request(conn *c, chan *ch, int want_reply, int ok) {
  if (want_reply)
    chan_send_simple(c, ch, ok ? SSH_MSG_CHANNEL_SUCCESS : SSH_MSG_CHANNEL_FAILURE);
}

// ---- slot lifecycle ----

void chan_release(conn *c, chan *ch) {
  if (!ch->in_use)
    return;
  // The id goes first: from here on host threads are refused, not queued.
  cid_release(c, ch);
  if (ch->kind == CHAN_KIND_SUBSYS && ch->subsys_ctx) {
    // Host callbacks are fetched by position at each call and called without the mutex.
    subsys_entry e;
    subsys_fetch(nullptr, ch->subsys_index, &e);
    if (e.close_cb)
      e.close_cb(ch->subsys_ctx, e.user_ptr);
  }
  if (ch->exec) {
    exec_kill(ch->exec);
    exec_free(ch->exec);
    ch->exec = nullptr;
  }
  wb_free(&ch->out_buf);
  wb_free(&ch->err_buf);
  wb_free(&ch->held);
  struct conn *owner = ch->conn;
  memset(ch, 0, sizeof *ch);
  ch->conn = owner;
}

int conn_has_child(const conn *c) {
  for (int i = 0; i < CHAN_SLOTS; i++) {
    const chan *ch = &c->chans[i];
    if (ch->in_use && ch->exec && !ch->exec_done)
      return 1;
  }
  return 0;
}

// ---- messages ----

static void on_global_request(conn *c, rbuf *r) {
  char name[GLOBAL_NAME_FIELD];
  if (rb_cstr(r, name, sizeof name) != 0) {
    conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "bad GLOBAL_REQUEST");
    return;
  }
  int want_reply = rb_bool(r);  // a missing byte reads as FALSE
  if (strcmp(name, "keepalive@openssh.com") != 0 &&
      strcmp(name, "no-more-sessions@openssh.com") != 0) {
    char name_log[GLOBAL_NAME_FIELD];
    log_form(name_log, name, GLOBAL_NAME_FIELD - 1);
    slog("global request refused %s user=%s name=%s", c->peer, conn_user_text(c), name_log);
  }
  if (want_reply) {
    wbuf w;
    wb_init(&w, 16);
    wb_u8(&w, SSH_MSG_REQUEST_FAILURE);
    send_built(c, &w);
  }
}

static void send_open_failure(conn *c, uint32_t recipient, uint32_t reason, const char *text) {
  wbuf w;
  wb_init(&w, 128);
  wb_u8(&w, SSH_MSG_CHANNEL_OPEN_FAILURE);
  wb_u32(&w, recipient);
  wb_u32(&w, reason);
  wb_cstr(&w, text);
  wb_cstr(&w, "");
  send_built(c, &w);
}

static chan *free_slot(conn *c) {
  for (int i = 0; i < CHAN_SLOTS; i++)
    if (!c->chans[i].in_use)
      return &c->chans[i];
  return nullptr;
}

static void slot_open(chan *ch, uint32_t index, uint32_t peer_id, uint32_t window,
                      uint32_t max_packet) {
  struct conn *owner = ch->conn;
  memset(ch, 0, sizeof *ch);
  ch->conn = owner;
  ch->in_use = 1;
  ch->local_id = index;
  ch->peer_id = peer_id;
  ch->peer_window = window;
  ch->peer_max_packet = max_packet ? max_packet : 1;
  ch->local_window = CHAN_WINDOW;
  ch->subsys_index = -1;
  wb_init(&ch->out_buf, CHAN_OUT_LIMIT);
  wb_init(&ch->err_buf, CHAN_ERR_LIMIT);
  // The client cannot send past our window, and a paused channel's window
  // is not refilled, so this limit is never what stops it.
  wb_init(&ch->held, CHAN_WINDOW);
}

static void on_channel_open(conn *c, rbuf *r) {
  char type[TYPE_FIELD];
  rb_cstr(r, type, sizeof type);
  uint32_t peer_id = rb_u32(r);
  uint32_t window = rb_u32(r);
  uint32_t max_packet = rb_u32(r);
  if (r->failed) {
    conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "bad CHANNEL_OPEN");
    return;
  }
  if (strcmp(type, "session") != 0) {
    char type_log[TYPE_FIELD];
    log_form(type_log, type, TYPE_FIELD - 1);
    slog("channel open refused %s user=%s type=%s", c->peer, conn_user_text(c), type_log);
    send_open_failure(c, peer_id, SSH_OPEN_ADMINISTRATIVELY_PROHIBITED,
                      "only session channels are supported");
    return;
  }
  chan *ch = free_slot(c);
  if (!ch) {
    send_open_failure(c, peer_id, SSH_OPEN_RESOURCE_SHORTAGE, "too many channels");
    return;
  }
  slot_open(ch, (uint32_t)(ch - c->chans), peer_id, window, max_packet);

  wbuf w;
  wb_init(&w, 32);
  wb_u8(&w, SSH_MSG_CHANNEL_OPEN_CONFIRMATION);
  wb_u32(&w, peer_id);
  wb_u32(&w, ch->local_id);
  wb_u32(&w, CHAN_WINDOW);
  wb_u32(&w, CHAN_MAX_PACKET);
  send_built(c, &w);
}

static void on_window_adjust(conn *c, rbuf *r) {
  uint32_t id = rb_u32(r);
  uint32_t add = rb_u32(r);
  chan *ch = r->failed ? nullptr : chan_by_id(c, id);
  if (!ch) {
    conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "bad WINDOW_ADJUST");
    return;
  }
  uint64_t sum = (uint64_t)ch->peer_window + add;
  ch->peer_window = sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)sum;
}

static void deliver_to_subsystem(chan *ch, const uint8_t *data, uint32_t len) {
  subsys_entry e;
  subsys_fetch(nullptr, ch->subsys_index, &e);
  if (!e.data_cb)
    return;  // the registration vanished: the data is dropped
  if (e.data_cb(ch->subsys_ctx, data, len, e.user_ptr) < 0)
    ch->finishing = 1;
}

// Re-opens our receive window once it is low; not after our CLOSE, when
// nothing more goes out on the channel.
static void refill_window(conn *c, chan *ch) {
  if (ch->local_window >= CHAN_ADJUST_BELOW || ch->close_sent)
    return;
  wbuf w;
  wb_init(&w, 16);
  wb_u8(&w, SSH_MSG_CHANNEL_WINDOW_ADJUST);
  wb_u32(&w, ch->peer_id);
  wb_u32(&w, CHAN_WINDOW - ch->local_window);
  send_built(c, &w);
  ch->local_window = CHAN_WINDOW;
}

// The end-of-input call: the host's last chance to write before the channel ends.
static void subsys_end_of_input(chan *ch) {
  subsys_entry e;
  subsys_fetch(nullptr, ch->subsys_index, &e);
  if (e.data_cb)
    e.data_cb(ch->subsys_ctx, nullptr, 0, e.user_ptr);
  ch->finishing = 1;
}

// Input held while paused goes to the host in pieces no larger than a
// client's, in arrival order, until the host pauses again; then the held EOF,
// then the window, which stayed closed while anything was held.
static void deliver_held(conn *c, chan *ch) {
  uint64_t pos = 0;
  while (pos < ch->held.len && !ch->finishing && !cid_paused(c, ch)) {
    uint64_t n = ch->held.len - pos < CHAN_MAX_PACKET ? ch->held.len - pos : (uint64_t)CHAN_MAX_PACKET;
    // No input arrives during the call (it runs on this thread), so the
    // buffer stays where it is.
    deliver_to_subsystem(ch, ch->held.data + pos, (uint32_t)n);
    pos += n;
  }
  if (ch->finishing)
    wb_free(&ch->held);  // no more input is taken: what was held is dropped
  else
    wb_consume(&ch->held, pos);
  if (ch->held.len > 0 || cid_paused(c, ch))
    return;
  wb_free(&ch->held);  // a paused stretch may have grown it to the window
  if (ch->eof_held) {
    ch->eof_held = 0;
    if (!ch->finishing)
      subsys_end_of_input(ch);
  }
  refill_window(c, ch);
}

void chan_host_before_flush(conn *c, chan *ch) {
  cid_take_result t;
  cid_take(c, ch, &t);
  if (t.arm)
    ch->notice_armed = 1;
  if (!t.paused && (ch->held.len > 0 || ch->eof_held))
    deliver_held(c, ch);
}

void chan_host_after_flush(conn *c, chan *ch) {
  uint64_t pending = ch->out_buf.len;
  if (ch->drain_level && pending > ch->drain_level)
    ch->notice_armed = 1;
  if (ch->notice_armed && pending <= ch->drain_level && !ch->finishing && !ch->close_sent &&
      ch->subsys_ctx) {
    ch->notice_armed = 0;
    subsys_entry e;
    subsys_fetch(nullptr, ch->subsys_index, &e);
    if (e.drain_cb)
      e.drain_cb(ch->subsys_ctx, pending, e.user_ptr);
  }
  cid_publish(c, ch);
}

static void on_channel_data(conn *c, uint8_t msg, rbuf *r) {
  uint32_t id = rb_u32(r);
  if (msg == SSH_MSG_CHANNEL_EXTENDED_DATA)
    rb_u32(r);  // data type code: client extended data has no use here
  uint64_t len = 0;
  const uint8_t *data = rb_str(r, &len);
  chan *ch = r->failed ? nullptr : chan_by_id(c, id);
  if (!ch) {
    conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "bad CHANNEL_DATA");
    return;
  }
  if (len > ch->local_window) {
    conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "channel window exceeded");
    return;
  }
  ch->local_window -= (uint32_t)len;

  if (msg == SSH_MSG_CHANNEL_DATA && ch->kind == CHAN_KIND_SUBSYS && ch->subsys_ctx &&
      !ch->finishing) {
    if (ch->id && (ch->held.len > 0 || cid_paused(c, ch))) {
      // Paused: held behind what is held already, and the window stays as
      // it is until the host has it.
      wb_put(&ch->held, data, len);
      if (ch->held.failed)
        conn_fail(c, "out of memory");
      return;
    }
    deliver_to_subsystem(ch, data, (uint32_t)len);
  }
  // The callback may not release the slot, so ch is still ours here.
  refill_window(c, ch);
}

static void on_channel_eof(conn *c, rbuf *r) {
  uint32_t id = rb_u32(r);
  chan *ch = r->failed ? nullptr : chan_by_id(c, id);
  if (!ch) {
    conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "bad CHANNEL_EOF");
    return;
  }
  switch (ch->kind) {
  case CHAN_KIND_SUBSYS:
    // End of input: the host's last chance to write before the channel ends.
    if (ch->subsys_ctx && !ch->finishing) {
      if (ch->id && (ch->held.len > 0 || cid_paused(c, ch)))
        ch->eof_held = 1;  // after the held input, once the host resumes
      else
        subsys_end_of_input(ch);
    }
    break;
  case CHAN_KIND_PROG: break;  // the program runs on until it ends by itself
  default: ch->finishing = 1; break;
  }
}

static void on_channel_close(conn *c, rbuf *r) {
  uint32_t id = rb_u32(r);
  chan *ch = r->failed ? nullptr : chan_by_id(c, id);
  if (!ch) {
    conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "bad CHANNEL_CLOSE");
    return;
  }
  if (ch->kind == CHAN_KIND_PROG && ch->exec && !ch->exec_done) {
    char argv_log[LOG_ARGV + 1];
    log_form(argv_log, ch->argv_text, LOG_ARGV);
    uint64_t dur = (uint64_t)((int64_t)plat_now_ms() - ch->exec_start_ms);
    slog("exec killed on close %s user=%s argv=[%s] bytes_out=%llu dur_ms=%llu", c->peer,
         conn_user_text(c), argv_log, (unsigned long long)ch->bytes_out, (unsigned long long)dur);
  }
  if (!ch->close_sent) {
    chan_send_simple(c, ch, SSH_MSG_CHANNEL_CLOSE);
    ch->close_sent = 1;
  }
  chan_release(c, ch);
}

static void request_subsystem(conn *c, chan *ch, int want_reply, rbuf *r) {
  char name[TYPE_FIELD];
  if (rb_cstr(r, name, sizeof name) != 0 || ch->kind != CHAN_KIND_NONE) {
    answer_request(c, ch, want_reply, 0);
    return;
  }
  char name_log[TYPE_FIELD];
  log_form(name_log, name, TYPE_FIELD - 1);

  subsys_entry e;
  int32_t index = subsys_fetch(name, -1, &e);
  if (index < 0) {
    slog("subsystem refused %s user=%s name=%s (not registered)", c->peer, conn_user_text(c),
         name_log);
    answer_request(c, ch, want_reply, 0);
    return;
  }
  ch->kind = CHAN_KIND_SUBSYS;
  ch->subsys_index = index;
  ch->drain_level = e.drain_level;
  ch->subsys_ctx = e.open_cb(c->user, reinterpret_cast<quelmo_channel *>(ch), e.user_ptr);
  if (!ch->subsys_ctx) {
    // An id the open callback asked for dies with the refusal.
    cid_release(c, ch);
    ch->kind = CHAN_KIND_NONE;
    ch->drain_level = 0;
    ch->notice_armed = 0;
    slog("subsystem refused %s user=%s name=%s (open returned NULL)", c->peer, conn_user_text(c),
         name_log);
    answer_request(c, ch, want_reply, 0);
    return;
  }
  slog("subsystem %s user=%s name=%s", c->peer, conn_user_text(c), name_log);
  answer_request(c, ch, want_reply, 1);
}

static void request_exec(conn *c, chan *ch, int want_reply, rbuf *r) {
  uint64_t len = 0;
  const uint8_t *cmd = rb_str(r, &len);
  if (r->failed || ch->kind != CHAN_KIND_NONE) {
    answer_request(c, ch, want_reply, 0);
    return;
  }
  // Answered before the checks: a refusal is reported on the channel itself.
  answer_request(c, ch, want_reply, 1);
  exec_start(c, ch, cmd, (uint32_t)len);
}

static void on_channel_request(conn *c, rbuf *r) {
  uint32_t id = rb_u32(r);
  char type[TYPE_FIELD];
  rb_cstr(r, type, sizeof type);
  int want_reply = rb_bool(r);
  if (r->failed) {
    conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "bad CHANNEL_REQUEST");
    return;
  }
  chan *ch = chan_by_id(c, id);
  if (!ch) {
    conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "CHANNEL_REQUEST for unknown channel");
    return;
  }
  if (ch->close_sent)
    return;
  if (strcmp(type, "subsystem") == 0) {
    request_subsystem(c, ch, want_reply, r);
  } else if (strcmp(type, "exec") == 0) {
    request_exec(c, ch, want_reply, r);
  } else {
    char type_log[TYPE_FIELD];
    log_form(type_log, type, TYPE_FIELD - 1);
    slog("channel request refused %s user=%s type=%s", c->peer, conn_user_text(c), type_log);
    answer_request(c, ch, want_reply, 0);
  }
}

void handle_channel_msg(conn *c, uint8_t msg, rbuf *r) {
  switch (msg) {
  case SSH_MSG_GLOBAL_REQUEST: on_global_request(c, r); return;
  case SSH_MSG_REQUEST_SUCCESS:
  case SSH_MSG_REQUEST_FAILURE:
  case SSH_MSG_CHANNEL_SUCCESS:
  case SSH_MSG_CHANNEL_FAILURE: return;
  case SSH_MSG_CHANNEL_OPEN: on_channel_open(c, r); return;
  case SSH_MSG_CHANNEL_OPEN_CONFIRMATION:
  case SSH_MSG_CHANNEL_OPEN_FAILURE:
    conn_disconnect(c, SSH_DISCONNECT_PROTOCOL_ERROR, "unexpected channel open reply");
    return;
  case SSH_MSG_CHANNEL_WINDOW_ADJUST: on_window_adjust(c, r); return;
  case SSH_MSG_CHANNEL_DATA:
  case SSH_MSG_CHANNEL_EXTENDED_DATA: on_channel_data(c, msg, r); return;
  case SSH_MSG_CHANNEL_EOF: on_channel_eof(c, r); return;
  case SSH_MSG_CHANNEL_CLOSE: on_channel_close(c, r); return;
  case SSH_MSG_CHANNEL_REQUEST: on_channel_request(c, r); return;
  default:
    // 83 to 89 and 101 to 127 are unassigned; in_seq already counts this packet.
    send_unimplemented(c, c->in_seq - 1);
    return;
  }
}

// ---- the host's handle calls (only from the channel's own callbacks) ----
// quelmo_channel_send, _end and _pause, callable from any thread, are in chan_ids.cpp.

extern "C" QUELMO_API int32_t quelmo_channel_write(quelmo_channel *handle, const uint8_t *data,
                                                   int32_t len) {
  chan *ch = reinterpret_cast<chan *>(handle);
  if (!ch || len < 0 || !ch->in_use || (!data && len > 0))
    return QUELMO_ERR_ARG;
  if (ch->finishing || ch->close_sent)
    return QUELMO_ERR_STATE;
  if (len == 0)
    return 0;
  if (ch->id) {
    // What host threads sent before this call goes out before it.
    cid_take_result t;
    cid_take(ch->conn, ch, &t);
    if (t.arm)
      ch->notice_armed = 1;
    if (t.queued) {
      ch->notice_armed = 1;
      return QUELMO_ERR_ROOM;  // out of memory for those: this one would overtake them
    }
  }
  if (ch->out_buf.failed || ch->out_buf.len + (uint64_t)len > CHAN_OUT_LIMIT) {
    ch->notice_armed = 1;
    return QUELMO_ERR_ROOM;
  }
  if (wb_reserve(&ch->out_buf, (uint64_t)len) != 0) {
    // Out of memory: the buffer kept its bytes, so later writes may still
    // succeed; only this one is refused.
    ch->out_buf.failed = 0;
    ch->notice_armed = 1;
    return QUELMO_ERR_ROOM;
  }
  wb_put(&ch->out_buf, data, (uint64_t)len);
  if (ch->id)
    cid_publish(ch->conn, ch);
  return len;
}

extern "C" QUELMO_API quelmo_channel_id quelmo_channel_id_of(quelmo_channel *handle) {
  chan *ch = reinterpret_cast<chan *>(handle);
  if (!ch || !ch->in_use || ch->kind != CHAN_KIND_SUBSYS)
    return 0;
  return cid_assign(ch->conn, ch);
}

extern "C" QUELMO_API int32_t quelmo_channel_close(quelmo_channel *handle, int32_t exit_status) {
  chan *ch = reinterpret_cast<chan *>(handle);
  if (!ch || !ch->in_use)
    return QUELMO_ERR_ARG;
  ch->exit_status = exit_status;
  ch->finishing = 1;
  cid_publish(ch->conn, ch);  // host threads are refused from now on
  return QUELMO_OK;
}
