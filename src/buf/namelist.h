// Comma-separated SSH name-lists as byte runs (not NUL-terminated).
#pragma once
#include <cstdint>

// Copies the first client element that the server also lists into out.
// 0 on a match, -1 when nothing matches.  Empty elements, elements longer
// than 127 bytes and elements that do not fit `size` are skipped.
int32_t nl_pick(const uint8_t *client, uint64_t n, const char *server, char *out, uint64_t size);

// 1 when one element equals `name` exactly, else 0.
int32_t nl_contains(const uint8_t *list, uint64_t n, const char *name);
