// Server lifecycle internals: the input/output loop of one connection thread.
#pragma once

#include <stdint.h>

struct conn;

// Time a closed connection may spend draining its output, in all.
enum { CONN_DRAIN_TOTAL_MS = 10000 };

// Runs the connection's poll/receive/tick/flush loop until it is closed and
// drained, or the drain has taken drain_total_ms. Does not log, close or free.
void conn_run(conn *c, uint64_t drain_total_ms);

// quelmo_stop with at most wait_polls waits of 10 ms for the connections to
// end (quelmo_stop: 1001).
void server_stop(int32_t wait_polls);
