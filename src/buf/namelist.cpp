/*
 * Matches comma-separated name-lists by exact bytes, the client's order deciding a pick: each
 * usable client element is looked up in the whole server list.
 */
#include "buf/namelist.h"

#include <cstring>

// The element that starts at *pos; advances *pos past its comma.
static const uint8_t *s_next(const uint8_t *list, uint64_t n, uint64_t *pos, uint64_t *len) {
  const uint8_t *start = list + *pos;
  uint64_t i = *pos;
  while (i < n && list[i] != ',')
    i++;
  *len = i - *pos;
  *pos = i + 1;
  return start;
}

int32_t nl_contains(const uint8_t *list, uint64_t n, const char *name) {
  uint64_t want = strlen(name);
  uint64_t pos = 0;
  if (n == 0)
    return 0;
  // The last element leaves pos at n + 1, which ends the loop; "a," (n = 2) still yields an empty
  // element at pos 2.
  while (pos <= n) {
    uint64_t len;
    const uint8_t *el = s_next(list, n, &pos, &len);
    if (len == want && memcmp(el, name, len) == 0)
      return 1;
  }
  return 0;
}

int32_t nl_pick(const uint8_t *client, uint64_t n, const char *server, char *out, uint64_t size) {
  if (n == 0)
    return -1;
  char scratch[128];
  uint64_t pos = 0;
  while (pos <= n) {
    uint64_t len;
    const uint8_t *el = s_next(client, n, &pos, &len);
    // These bounds keep a byte for the terminator in both out and scratch.
    if (len == 0 || len >= size || len > 127)
      continue;
    memcpy(scratch, el, len);
    scratch[len] = 0;
    if (!nl_contains((const uint8_t *)server, strlen(server), scratch))
      continue;
    memcpy(out, scratch, len + 1);
    return 0;
  }
  return -1;
}
