// User table: accounts with a password verifier, public keys or both.
#pragma once

#include <stdint.h>

#include "state/state.h"

// PBKDF2-HMAC-SHA-256 iterations of every password verifier.
#ifdef QUELMO_FUZZ_BUILD
enum { QM_PBKDF2_ITERATIONS = 2 };  // fuzz builds only: a login attempt must not take 0.3 s
#else
enum { QM_PBKDF2_ITERATIONS = 600000 };
#endif

// The stored verifier of a password: 32 bytes over the 16-byte salt.
void pw_derive(const uint8_t *pw, uint64_t pw_len, const uint8_t salt[16], uint8_t out[32]);

// 1 when name is a valid user name: 1 to 64 bytes, each above 0x20 and not 0x7F.
int user_name_ok(const char *name);

// First record whose name equals name exactly, or null. The caller holds
// G.mutex and uses the pointer only while it keeps holding it.
user_rec *find_user(const char *name);

// 1 when the password matches the user's verifier, else 0. Takes G.mutex only
// to copy the verifier. An unknown user and a user without a password pay the
// same derivation against a dummy verifier, so the reply time does not tell
// which names hold passwords. Wipes its copies; the caller wipes pw.
int user_check_password(const char *name, const uint8_t *pw, uint64_t pw_len);

// The serial a login of name (or the guest login, when guest is set) is
// granted under now; 0 when there is no such account or guest login is off.
// The caller holds G.mutex.
uint64_t user_grant_serial(const char *name, int guest);

// 1 while the grant with that serial still stands: the account was not
// removed (a re-added name has a new serial), or guest login has stayed on
// since. The caller holds G.mutex.
int user_grant_valid(uint64_t serial, int guest);
