// Base64 (RFC 4648, "+" and "/") as key files, fingerprints and key lines use it.
#pragma once

#include <stdint.h>

// Writes the text and a NUL; needs 4 * ceil(n / 3) + 1 bytes of room even
// without padding.  Returns the text length, or -1 when out is too small.
int64_t b64_encode(const uint8_t *in, uint64_t n, char *out, uint64_t out_size, int pad);

// Skips TAB, LF, CR and space, stops at the first "=", drops the bits of an
// unfinished last group.  Returns the decoded length, or -1 on a character
// outside the alphabet (NUL included) or when out is too small.
int64_t b64_decode(const char *text, uint64_t len, uint8_t *out, uint64_t out_size);
