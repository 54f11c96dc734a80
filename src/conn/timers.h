// The periodic work of one connection: the channels' output pass, then the
// timers (login grace, idle time-out, rekey by bytes or time).
#pragma once

#include <stdint.h>

struct conn;

void conn_tick(conn *c);
// The same at the given time (monotonic milliseconds), so tests need not wait.
void conn_tick_at(conn *c, uint64_t now_ms);
