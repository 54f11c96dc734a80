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

// Answers a failed attempt; a counted one also feeds the lockout and ends
// the connection at the sixth. When the address's back-off asks for a delay,
// the answer waits in auth_answer_at_ms (now_ms plus the delay) for
// auth_answer_due, and no later packet is read meanwhile.
void auth_fail(conn *c, int counted);
void auth_fail_at(conn *c, int counted, uint64_t now_ms);

// Sends the waiting answer once now_ms has reached its time: 1 when it did
// (the held packets may be read again), else 0.
int auth_answer_due(conn *c, uint64_t now_ms);

// Completes a successful attempt as user name with the given method.
void auth_ok(conn *c, const char *name, const char *method);

// Notes what the login in c->user was granted under: the account of that
// name, or the guest grant when guest is set (see user_grant_serial).
void auth_bind_rights(conn *c, int guest);

// 0 while the connection's login still stands (or it has none yet). A login
// whose account was removed, or a guest login after guest login was turned
// off, ends the connection with reason 11 "user removed" or "guest login
// disabled" and gives -1. Looks the grant up again only when the user table
// changed since the last look.
int auth_rights_hold(conn *c);
