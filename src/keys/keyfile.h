// Host keys: the OpenSSH private-key file (openssh-key-v1, unencrypted),
// public-key blobs and SHA-256 fingerprints.
#pragma once

#include <stdint.h>

#include "keys/key.h"

// Loads the Ed25519 host key from path, or creates a new key and its file
// (mode 0600, never overwriting) when the file does not exist.
// 0 with k filled (type 1); -1 with a message in msg and k cleared.
int key_load_or_create_ed25519(const char *path, keyrec *k, char *msg, uint64_t msg_size);

// Loads an RSA host key (2048 to 8192 bits) from an unencrypted OpenSSH file.
// 0 with k filled (type 2); -1 with a message in msg and k cleared.
int key_load_rsa(const char *path, keyrec *k, char *msg, uint64_t msg_size);

// Wipes and releases everything the record holds; safe on an empty record.
void key_free(keyrec *k);

// "SHA256:" and the unpadded base64 of the blob's SHA-256, cut to out_size.
void key_fingerprint(const uint8_t *blob, uint64_t blob_len, char *out, uint64_t out_size);

// Builds the 51-byte Ed25519 public-key blob from ed_pub.
void ed_blob(keyrec *k);

// Whole file plus a NUL in a fresh malloc block.  0 on success; -1 when it
// cannot be opened or read; -2 when it is 65,537 bytes or longer.
int read_file(const char *path, char **out, uint64_t *out_len);

// Base64 body between the OpenSSH armour lines.  Decoded length, or -1.
int64_t openssh_unarmor(const char *text, uint8_t *out, uint64_t out_size);

// Parses a decoded openssh-key-v1 body holding one key of type want
// ("ssh-ed25519" or "ssh-rsa").  0, or -1 with a message.
int openssh_parse(const uint8_t *p, uint64_t n, const char *want, keyrec *k, char *msg,
                  uint64_t msg_size);
