// Admission control: client allow-list, pre-authentication rate limit and the
// per-address authentication failure lockout. Each function takes the G mutex
// itself; the caller must not hold it. Addresses are 16 bytes, IPv4 mapped.
#pragma once

#include <stdint.h>

// 1 for ::1 and for ::ffff:127.0.0.0/104.
int ip_is_loopback(const uint8_t a[16]);

// Nonzero when the client is loopback or matches a rule of the allow-list.
int addr_allowed(const uint8_t a[16]);

// 1 to admit, 0 to refuse (and count the refusal).
int ip_rate_allow(const uint8_t a[16]);
int ip_rate_allow_at(const uint8_t a[16], uint64_t now_ms);

// Records one counted authentication failure.
void ip_note_fail(const uint8_t a[16]);
void ip_note_fail_at(const uint8_t a[16], uint64_t now_ms);

// Delay before answering a failed attempt, in milliseconds.
int32_t ip_backoff_ms(const uint8_t a[16]);

// 1 while the address is locked out, else 0.
int ip_locked(const uint8_t a[16]);
int ip_locked_at(const uint8_t a[16], uint64_t now_ms);

// Parses "addr" or "addr/prefix" into a rule (IPv4 mapped, prefix + 96).
// 0, or -1 with the full error text for quelmo_last_error in msg.
struct cidr_rule;
int ip_parse_cidr(const char *s, cidr_rule *out, char *msg, uint64_t msg_size);
