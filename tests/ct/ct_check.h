// The constant-time check.  Each program marks its secrets undefined for
// Valgrind's memcheck and runs the operations that handle them; memcheck then
// reports every branch and every memory index that depends on a secret
// ("Conditional jump or move depends on uninitialised value(s)", "Use of
// uninitialised value").  The programs run under valgrind --error-exitcode=1.
#pragma once
#include <valgrind/memcheck.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

// From here on memcheck treats the bytes as secret.
inline void ct_secret(const void *p, size_t n) {
  (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}

// The bytes are public from here on: a signature, a ciphertext, or a result
// the caller acts on by its nature (a tag's accept or reject).
inline void ct_public(const void *p, size_t n) {
  (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
}

// Whether memcheck sees any of the bytes as secret, read without reporting.
// Outputs are checked with it before they are made public, so a secret that
// never reached the operation (a harness slip) cannot pass as clean.
inline bool ct_is_secret(const void *p, size_t n) {
  uint8_t vbits[2048];
  if (n > sizeof vbits || VALGRIND_GET_VBITS(p, vbits, n) != 1)
    return false;
  uint8_t any = 0;
  for (size_t i = 0; i < n; i++)
    any |= vbits[i];
  return any != 0;
}

// Outside Valgrind the marks do nothing and every check would pass unseen.
inline void ct_require_valgrind() {
  if (!RUNNING_ON_VALGRIND) {
    fprintf(stderr, "ct: run this under valgrind --error-exitcode=1\n");
    exit(2);
  }
}

// Stops on a failed public condition (a refused key, a wrong result).
inline void ct_expect(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "ct: %s\n", what);
    exit(3);
  }
}

// A repeatable byte pattern standing for random data.
inline void ct_fill(uint8_t *p, size_t n, uint32_t seed) {
  uint32_t s = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    p[i] = (uint8_t)s;
  }
}
