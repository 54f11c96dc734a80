// Known-answer tests of the primitives behind quelmo_selftest.
#pragma once
#include <cstdint>

// The tests, in the order they run; the modular exponentiation stays last.
enum selftest_id {
  ST_SHA256 = 0,
  ST_SHA512,
  ST_HMAC,
  ST_AES128,
  ST_AES256,
  ST_GCM,
  ST_X25519,
  ST_ED25519,
  ST_CHACHA20,
  ST_POLY1305,
  ST_SHA3,
  ST_MLKEM768,
  ST_SNTRUP761,
  ST_MODEXP,
  ST_COUNT
};

// Unit tests only: corrupt the result of every test whose bit (1u << id) is
// set, as a broken primitive would; 0 restores normal runs. Not exported.
void selftest_break(uint32_t mask);
