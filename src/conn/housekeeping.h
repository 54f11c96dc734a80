// The periodic work of one connection: child processes, channel output,
// login grace, idle time-out and rekeying.
#pragma once

struct conn;

void conn_tick(conn *c);
