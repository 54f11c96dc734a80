// Channel ids for the host's threads: a process-wide table maps each id to
// its connection's mailbox (cid_box), where host threads queue output and
// requests that the connection thread takes in at its next output pass.
//
// Locks: the table's lock is held only to look an id up or to change an
// entry; a host call locks the mailbox before it lets go of the table, so a
// mailbox found in the table is never freed under it. The order is table,
// then mailbox; the connection thread takes either alone. Neither is held
// with G.mutex or the log's lock, nor across a callback, socket call or log
// append.
#pragma once
#include <stdint.h>

#include "quelmo.h"

struct conn;
struct chan;

// The channel's id, made on first use (the mailbox with it); 0 when the
// table is full or the mailbox cannot be made.
quelmo_channel_id cid_assign(conn *c, chan *ch);
// Withdraws the channel's id (later calls with it get NOENT) and drops what
// host threads queued; frees the mailbox with the connection's last id.
void cid_release(conn *c, chan *ch);

// What one take brought in.
struct cid_take_result {
  int32_t paused;    // input is paused
  int32_t arm;       // a host send went above the level or was refused, or a pause came
  uint64_t queued;   // bytes still waiting in the mailbox (memory ran short)
};
// On the connection thread: moves host-thread output into out_buf behind
// what is there, applies an end request, marks the channel ended once it is
// finishing, and publishes out_buf's length for the host threads' limit.
void cid_take(conn *c, chan *ch, cid_take_result *out);
// Publishes out_buf's length after the connection thread changed it.
void cid_publish(conn *c, chan *ch);
// 1 while the channel's input is paused.
int cid_paused(conn *c, chan *ch);

// The connection's wake descriptor for its poll set, or -1 without a mailbox.
int32_t cid_wake_fd(const conn *c);
// Empties the wake descriptor after it polled readable.
void cid_wake_clear(conn *c);
