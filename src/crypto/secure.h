// Shared security helpers: wiping, constant-time comparison, randomness.
#pragma once
#include <cstddef>
#include <cstdint>

// Overwrites n bytes with zeros; the compiler may not remove it.
void qm_wipe(void *p, uint64_t n);
// 1 when the n bytes are equal (1 for n = 0), else 0; time depends on n only.
int32_t qm_ct_eq(const void *a, const void *b, uint64_t n);
// 0 when n random bytes from /dev/urandom were written, -1 on failure. The
// device is opened once, at the first call or at qm_random_open.
int32_t qm_random(void *buf, uint64_t n);
// Opens the random source now (quelmo_start calls it before clients can fill
// the descriptor table): 0, or -1 when the device cannot be opened.
int32_t qm_random_open();
// Closes it; the next call opens the device again (for tests that replace it).
void qm_random_close();

#ifdef QUELMO_FUZZ_BUILD
// Fuzz builds only: restart the deterministic random stream.
void qm_fuzz_seed_random(uint64_t seed);
#endif
