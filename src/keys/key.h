// Host keys and user public keys as records.
#pragma once

#include <stdint.h>

enum { KEY_EMPTY = 0, KEY_ED25519 = 1, KEY_RSA = 2 };
enum { KEY_BLOB_MAX = 1100 };

// One host key, Ed25519 or RSA, with its SSH public-key blob.
struct keyrec {
  int32_t type;  // 0 empty, 1 Ed25519, 2 RSA
  uint8_t ed_pub[32];
  uint8_t ed_secret[64];  // seed followed by the public key
  uint8_t *rsa_n;         // big-endian magnitudes, owned
  uint8_t *rsa_e;
  uint8_t *rsa_d;  // wiped before release
  uint64_t rsa_n_len, rsa_e_len, rsa_d_len;
  uint8_t blob[KEY_BLOB_MAX];
  uint64_t blob_len;
};

// One authorized user public key.
struct userkey {
  uint8_t blob[KEY_BLOB_MAX];
  uint64_t blob_len;
  int32_t type;  // 1 Ed25519, 2 RSA
};
