// Server side of SSH user authentication: "none" (guest only), "password"
// and "publickey", with counted failures, back-off and the address lockout.
#pragma once
#include <stdint.h>

#include "buf/wbuf.h"

struct conn;

enum { AUTH_MAX_FAILURES = 6 };

// Answers one USERAUTH_REQUEST; r is positioned after the message number.
// 0 normally, -1 when the request ended the connection.
int handle_userauth(conn *c, rbuf *r);

// The same at a given monotonic time in milliseconds, which decides whether
// the client's address is locked out.
int handle_userauth_at(conn *c, rbuf *r, uint64_t now_ms);

// Answers a failed attempt; a counted one also feeds the lockout, sleeps the
// back-off and ends the connection at the sixth.
void auth_fail(conn *c, int counted);

// Completes a successful attempt as user name with the given method.
void auth_ok(conn *c, const char *name, const char *method);
