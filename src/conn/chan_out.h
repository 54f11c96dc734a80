// The outbound side of a connection's channels: program output and host
// writes go to the client within its windows; finished channels are ended.
#pragma once

#include <stdint.h>

struct conn;

// One pass over the channels at now (monotonic milliseconds): services each
// running program with the given limits, then flushes each open channel.
void chan_out_service(conn *c, uint32_t exec_timeout_ms, uint32_t exec_output_cap, uint64_t now);

// 1 when a tick would move channel output now or end a channel whose output
// is all out: buffered output, room in the client's window and in the send
// queue. The loop then does not wait before the next tick.
int conn_output_waiting(const conn *c);
