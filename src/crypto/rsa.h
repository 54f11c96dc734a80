// RSASSA-PKCS1-v1_5 signatures (RFC 8017 sections 8.2 and 9.2) over SHA-256
// or SHA-512, for moduli of 256 to 1,024 bytes.  Keys are passed as unsigned
// big-endian byte strings; nothing is kept between calls.
#pragma once
#include <cstddef>
#include <cstdint>

// Writes the k-byte EMSA-PKCS1-v1_5 encoding of msg; hash_bits 512 selects
// SHA-512, anything else SHA-256.
void emsa_pkcs1(int32_t hash_bits, const uint8_t *msg, uint64_t len, uint8_t *out, uint64_t k);

// Signs msg with the private exponent d; out needs room for k bytes (the
// byte length of n).  Returns k, or -1 on failure.
int32_t qm_rsa_sign(const uint8_t *n, uint64_t nlen, const uint8_t *d, uint64_t dlen,
                    int32_t hash_bits, const uint8_t *msg, uint64_t mlen, uint8_t *out);

// 0 when sig is a valid signature of msg under (n, e), -1 otherwise.
int32_t qm_rsa_verify(const uint8_t *n, uint64_t nlen, const uint8_t *e, uint64_t elen,
                      int32_t hash_bits, const uint8_t *msg, uint64_t mlen, const uint8_t *sig,
                      uint64_t siglen);
