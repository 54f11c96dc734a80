// The channel side of program execution: an "exec" request becomes a running
// child or a refusal on its channel, and each pass moves the child's output
// into the channel buffers and ends the channel when the child is done.
#pragma once
#include <stdint.h>

struct conn;
struct chan;
struct exec_config;

// Reading from a child stops while either of its channel buffers holds this
// many unsent bytes, and one pass never reads past it: at full speed the
// socket empties a buffer of this size long before the child refills it, so
// more would only be memory a slow client pins.
#define EXEC_BACKPRESSURE 262144ull

// Copies the exec switch, the allow-list and the share roots from G under one
// hold of G.mutex: everything one request (or one dry run) is judged by.
void exec_config_snapshot(exec_config *out);

// Turns the channel into a refused program: notice on stderr, status 126, log line.
void exec_refuse(conn *c, chan *ch, const char *cmd, const char *reason);

// Runs an "exec" request after the channel has answered it: checks, policy,
// spawn. The command is the raw request string (it may hold NUL bytes).
void exec_start(conn *c, chan *ch, const uint8_t *cmd, uint32_t cmd_len);

// One housekeeping pass for a program channel whose child is still running
// (kind 2, exec set, exec_done clear). The limits are the tick's copies.
void exec_service(conn *c, chan *ch, uint32_t timeout_ms, uint32_t output_cap, uint64_t now_ms);

// The output pipes of the connection's running children that the next pass
// would read from (both buffers below EXEC_BACKPRESSURE), so that the loop can
// wait on them beside the socket. Writes at most max descriptors; their count.
int32_t conn_exec_fds(const conn *c, int32_t *fds, int32_t max);
