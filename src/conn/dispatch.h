// Admission of every inbound message by number and connection state, and
// routing to key exchange, authentication and channels.
#pragma once
#include <cstdint>

struct conn;

// One verified payload with its inbound sequence number s.
// 0: go on; -1: the connection has ended.
int dispatch(conn *c, const uint8_t *payload, uint64_t n, uint32_t s);
// Answers the packet with sequence number s with UNIMPLEMENTED.
void send_unimplemented(conn *c, uint32_t s);
