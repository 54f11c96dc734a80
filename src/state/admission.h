// Admission control: client allow-list, pre-authentication rate limit and the
// per-address authentication failure lockout. Each function takes the G mutex
// itself; the caller must not hold it. Addresses are 16 bytes, IPv4 mapped.
#pragma once

#include <stdint.h>

// 1 for ::1 and for ::ffff:127.0.0.0/104.
int ip_is_loopback(const uint8_t a[16]);

// The key an address is counted under: IPv4 (mapped) addresses as they are,
// native IPv6 cut to its /64, since one host commonly holds a whole /64.
void ip_key(const uint8_t a[16], uint8_t out[16]);

// Nonzero when the client is loopback or matches a rule of the allow-list.
int addr_allowed(const uint8_t a[16]);

// 1 to admit, 0 to refuse (and count the refusal).
int ip_rate_allow(const uint8_t a[16]);
int ip_rate_allow_at(const uint8_t a[16], uint64_t now_ms);

// Records one counted authentication failure.
void ip_note_fail(const uint8_t a[16]);
void ip_note_fail_at(const uint8_t a[16], uint64_t now_ms);

// Delay before answering a failed attempt, in milliseconds. An address
// without an entry gets the longest delay while every entry is locked.
int32_t ip_backoff_ms(const uint8_t a[16]);
int32_t ip_backoff_ms_at(const uint8_t a[16], uint64_t now_ms);

// 1 while the address is locked out, else 0.
int ip_locked(const uint8_t a[16]);
int ip_locked_at(const uint8_t a[16], uint64_t now_ms);

// Parses "addr" or "addr/prefix" into a rule (IPv4 mapped, prefix + 96).
// 0, or -1 with the full error text for quelmo_last_error in msg.
struct cidr_rule;
int ip_parse_cidr(const char *s, cidr_rule *out, char *msg, uint64_t msg_size);

// ---- connection slots ----

// How max_conns slots are shared out (all at least 1).
struct adm_shares {
  int32_t total;       // max_conns
  int32_t unauth;      // connections not yet logged in, together
  int32_t per_source;  // of those, from one source key
  int32_t drop_start;  // from this many unauthenticated on, new ones are dropped at random
  int32_t per_user;    // logged-in connections of one user (guest included)
};
adm_shares adm_shares_for(int32_t max_conns);

enum {
  ADM_SLOT_OK = 0,
  ADM_SLOT_FULL,         // every slot is taken
  ADM_SLOT_UNAUTH_FULL,  // the unauthenticated share is taken
  ADM_SLOT_SOURCE_FULL,  // this source holds its part of the unauthenticated share
  ADM_SLOT_DROPPED,      // the random early drop fell on this one
};
// Takes a slot for a new connection from a, or says why not. roll is a
// random number; it decides the early drop while the unauthenticated share
// is nearly full (probability from 30% at drop_start up to 100% at unauth).
int adm_slot_take(const uint8_t a[16], uint32_t roll, int32_t *slot);
// The connection of slot logged in as user: 0, or -1 (nothing changed)
// when that user already holds its part of the slots.
int adm_slot_login(int32_t slot, const char *user);
// Gives the slot back (a negative slot does nothing).
void adm_slot_release(int32_t slot);
// The refusal's log text for an ADM_SLOT_ result.
const char *adm_slot_refusal(int result);
