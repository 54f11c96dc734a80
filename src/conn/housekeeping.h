// The periodic work of one connection: child processes, channel output,
// login grace, idle time-out and rekeying.
#pragma once

#include <stdint.h>

struct conn;

void conn_tick(conn *c);
// The same at the given time (monotonic milliseconds), so tests need not wait.
void conn_tick_at(conn *c, uint64_t now_ms);

// 1 when a tick would move channel output now or end a channel whose output
// is all out: buffered output, room in the client's window and in the send
// queue. The loop then does not wait before the next tick.
int conn_output_waiting(const conn *c);
