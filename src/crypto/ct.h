// Marks values whose time-independence checks end: results that are public by
// nature (a tag's accept or reject) before the code branches on them. Under
// Valgrind's constant-time check every secret-derived value is "undefined";
// declassifying tells memcheck the branch that follows is allowed. Outside
// Valgrind, or without its header, this costs nothing.
#pragma once
#include <cstddef>

#if defined(QUELMO_CT_ANNOTATE)
#include <valgrind/memcheck.h>
static inline void qm_ct_declassify(const void *p, size_t n) {
  (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
}
#else
static inline void qm_ct_declassify(const void *p, size_t n) {
  (void)p;
  (void)n;
}
#endif
