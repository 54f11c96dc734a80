// The periodic work of one connection: child processes, channel output,
// login grace, idle time-out and rekeying.
#pragma once

#include <stdint.h>

struct conn;

void conn_tick(conn *c);
// The same at the given time (monotonic milliseconds), so tests need not wait.
void conn_tick_at(conn *c, uint64_t now_ms);
