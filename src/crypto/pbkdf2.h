// PBKDF2 with HMAC-SHA-256 as its pseudo-random function (RFC 8018, section 5.2).
#pragma once
#include <cstddef>
#include <cstdint>

// Writes out_len bytes (any length, blocks of 32 bytes, the last one cut) of
// PBKDF2-HMAC-SHA-256 over pw and salt with the given iteration count, which
// must be at least 1. A password longer than 64 bytes is hashed into the HMAC
// key first, as HMAC does. The two HMAC pad states are computed once per call;
// every intermediate value is wiped before it returns. The running time
// depends on the lengths and the iteration count, not on the byte values.
void qm_pbkdf2_sha256(const uint8_t *pw, uint64_t pw_len, const uint8_t *salt, uint64_t salt_len,
                      uint32_t iterations, uint8_t *out, uint64_t out_len);
