// Session channels of an authenticated connection: the eight slots, the
// connection-protocol messages, and the host's write/close handle calls.
#pragma once
#include <stdint.h>

#include "buf/wbuf.h"

struct conn;
struct exec_proc;

enum {
  CHAN_SLOTS = 8,
  CHAN_WINDOW = 2097152,        // our receive window, announced at open
  CHAN_ADJUST_BELOW = 1048576,  // re-open the window once it drops this far
  CHAN_MAX_PACKET = 32768,      // largest data piece either way
  CHAN_OUT_LIMIT = 16777216,
  CHAN_ERR_LIMIT = 1048576,
  CHAN_ARGV_TEXT = 600,
};

enum { CHAN_KIND_NONE = 0, CHAN_KIND_SUBSYS = 1, CHAN_KIND_PROG = 2, CHAN_KIND_REFUSED = 3 };

// One channel slot; its index in conn::chans is the channel number we announce.
// The host's quelmo_channel handle is the address of this record.
struct chan {
  int32_t in_use;
  uint32_t local_id;
  uint32_t peer_id;
  uint32_t local_window;
  uint32_t peer_window;
  uint32_t peer_max_packet;
  int32_t kind;
  int32_t subsys_index;
  void *subsys_ctx;
  wbuf out_buf;
  wbuf err_buf;
  int32_t finishing;
  int32_t exit_status;
  int32_t exit_sent;
  int32_t eof_sent;
  int32_t close_sent;
  struct exec_proc *exec;
  int32_t exec_done;
  int64_t exec_start_ms;
  uint64_t bytes_out;
  char argv_text[CHAN_ARGV_TEXT];
  struct conn *conn;  // owning connection; kept across reuse of the slot

  // Extensions: all zero for a channel whose host never asked for its id.
  uint64_t id;           // quelmo_channel_id, handed out on the first quelmo_channel_id_of
  uint32_t drain_level;  // of the registration it opened under; 0: no drain notices
  int32_t notice_armed;  // output went above drain_level, a write was refused, or input paused
  wbuf held;             // client data that arrived while paused; bounded by our window
  int32_t eof_held;      // the client's EOF, waiting behind held
};

// 1 when the channel's end is reported with "exit-status": a subsystem or a
// program request was made on it (run or refused); a bare channel has none.
inline int chan_reports_exit(const chan *ch) {
  return ch->kind == CHAN_KIND_SUBSYS || ch->kind == CHAN_KIND_PROG ||
         ch->kind == CHAN_KIND_REFUSED;
}

// Handles one message numbered 80 to 127; failures mark the connection.
void handle_channel_msg(conn *c, uint8_t msg, rbuf *r);
// Sends the message number and the peer's channel number (EOF, CLOSE, SUCCESS, FAILURE).
void chan_send_simple(conn *c, chan *ch, uint8_t msg);
// Frees a slot: close callback, child killed, buffers wiped; keeps `conn`.
void chan_release(conn *c, chan *ch);
// The host-facing part of one output pass over a subsystem channel with an
// id, around the flush: before it, host-thread output and requests are taken
// in and input held while paused is delivered once resumed; after it, the
// drain notice is given when due.
void chan_host_before_flush(conn *c, chan *ch);
void chan_host_after_flush(conn *c, chan *ch);
// 1 when any channel of the connection has a child process still running.
int conn_has_child(const conn *c);
