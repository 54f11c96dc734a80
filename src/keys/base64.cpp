/*
 * Turns bytes into base64 text and back over caller-supplied buffers, keeping no state between
 * calls; both directions return the length written, or -1.
 */
#include "keys/base64.h"

static const char s_alpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int64_t b64_encode(const uint8_t *in, uint64_t n, char *out, uint64_t out_size, int pad) {
  uint64_t groups = n / 3 + (n % 3 != 0);
  // Dividing the room left after the terminator avoids overflowing groups * 4. Unpadded output
  // needs the same room: n = 4 makes 2 groups, so out_size must be at least 9.
  if (out_size == 0 || groups > (out_size - 1) / 4)
    return -1;
  uint64_t o = 0, i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2];
    out[o++] = s_alpha[v >> 18];
    out[o++] = s_alpha[(v >> 12) & 63];
    out[o++] = s_alpha[(v >> 6) & 63];
    out[o++] = s_alpha[v & 63];
  }
  uint64_t rest = n - i;
  if (rest > 0) {
    uint32_t v = (uint32_t)in[i] << 16;
    if (rest == 2)
      v |= (uint32_t)in[i + 1] << 8;
    out[o++] = s_alpha[v >> 18];
    out[o++] = s_alpha[(v >> 12) & 63];
    if (rest == 2)
      out[o++] = s_alpha[(v >> 6) & 63];
    if (pad) {
      if (rest == 1)
        out[o++] = '=';
      out[o++] = '=';
    }
  }
  out[o] = 0;
  return (int64_t)o;
}

// Value of one alphabet character, -1 outside it.
static int s_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

int64_t b64_decode(const char *text, uint64_t len, uint8_t *out, uint64_t out_size) {
  uint32_t acc = 0;
  int bits = 0;
  uint64_t o = 0;
  for (uint64_t i = 0; i < len; i++) {
    unsigned char c = (unsigned char)text[i];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ')
      continue;
    // Nothing after the first pad is read; pending bits, fewer than 8, are dropped, as with
    // unpadded text.
    if (c == '=')
      break;
    int v = s_value(c);
    if (v < 0)
      return -1;
    acc = (acc << 6 | (uint32_t)v) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Bytes stored before a failure stay in out.
      if (o >= out_size)
        return -1;
      // The cast drops bits already written: "TW" gives acc 19 << 6 | 22 = 1238, and 1238 >> 4 is
      // 77, 'M'.
      out[o++] = (uint8_t)(acc >> bits);
    }
  }
  return (int64_t)o;
}
