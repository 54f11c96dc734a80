// Server lifecycle internals: the input/output loop of one connection thread.
#pragma once

#include <stdint.h>

struct conn;

// Time a closed connection may spend draining its output, in all.
enum { CONN_DRAIN_TOTAL_MS = 10000, CONN_RECV_CHUNK = 16384 };

// What woke one step of the loop (bits); 0 when it waited the whole time-out.
enum { CONN_WOKE_SOCKET = 1, CONN_WOKE_PROGRAM = 2 };

// One step of the loop: waits up to timeout_ms (none when channel output is
// ready to move) for the socket or a running program's output, then receives,
// runs the tick and writes queued output. The CONN_WOKE_ bits, or -1 when the
// wait failed and the loop must end. buf holds CONN_RECV_CHUNK bytes.
int32_t conn_step(conn *c, uint8_t *buf, int32_t timeout_ms);

// Runs the connection's poll/receive/tick/flush loop until it is closed and
// drained, or the drain has taken drain_total_ms. Does not log, close or free.
void conn_run(conn *c, uint64_t drain_total_ms);

// quelmo_stop with at most wait_polls waits of 10 ms for the connections to
// end (quelmo_stop: 1001).
void server_stop(int32_t wait_polls);
