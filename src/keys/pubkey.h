// User public keys from authorized-key lines, and host-key signatures
// ("ssh-ed25519", "rsa-sha2-256", "rsa-sha2-512").
#pragma once

#include <stdint.h>

#include "buf/wbuf.h"
#include "keys/key.h"

// The text of both key loaders for an RSA public exponent key_rsa_e_ok refuses.
extern const char KEY_RSA_E_BAD[];

// 1 when the RSA public exponent (a magnitude without leading zeros) is odd
// and at least 3: e = 1 makes every signature its own encoding, and an even
// e has no inverse, so no private key belongs to it.
int key_rsa_e_ok(const uint8_t *e, uint64_t n);

// "ssh-ed25519" or "ssh-rsa" (2048..8192 bits), base64 blob, optional rest.
// KEY_PARSE_OK with uk filled, KEY_PARSE_RSA_E when an RSA key's public
// exponent is refused by key_rsa_e_ok, KEY_PARSE_BAD when unsupported or
// malformed (uk undefined after either).
enum { KEY_PARSE_OK = 0, KEY_PARSE_BAD = -1, KEY_PARSE_RSA_E = -2 };
int key_parse_authorized(const char *line, userkey *uk);

// Appends string alg and string signature of data to out; 0, or -1 with
// nothing appended when alg does not suit the key or signing fails.
int key_sign(const keyrec *k, const char *alg, const uint8_t *data, uint64_t len, wbuf *out);

// 0 when sig (the signature blob's content) is a valid alg signature of data
// under the public-key blob, -1 otherwise.
int key_verify(const uint8_t *blob, uint64_t blob_len, const char *alg, const uint8_t *sig,
               uint64_t sig_len, const uint8_t *data, uint64_t data_len);
