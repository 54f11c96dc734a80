// Streamlined NTRU Prime sntrup761 encapsulation (the sender's side of the
// key encapsulation): p = 761, q = 4591, w = 286.
#pragma once
#include <cstddef>
#include <cstdint>

enum {
  QM_SNTRUP761_PK_LEN = 1158,
  QM_SNTRUP761_CT_LEN = 1039,  // 1007 bytes of rounded polynomial, 32 of confirmation
  QM_SNTRUP761_SS_LEN = 32,
  QM_SNTRUP761_RND_LEN = 3044,  // 761 little-endian 32-bit words
};

// Deterministic encapsulation from the caller's random input: 761 32-bit
// little-endian words, the first 286 of which place the nonzero coefficients
// of the short vector after sorting. Every byte string of 1158 bytes decodes
// to a public key, so this cannot fail.
void qm_sntrup761_encaps_derand(uint8_t ct[1039], uint8_t ss[32], const uint8_t pk[1158],
                                const uint8_t rnd[3044]);
// Encapsulation with fresh randomness. 0, or -1 when no randomness was to be
// had (ct and ss are then zero).
int qm_sntrup761_encaps(uint8_t ct[1039], uint8_t ss[32], const uint8_t pk[1158]);

// Internal steps, visible for tests.
// Sorts n unsigned 32-bit values ascending with a fixed comparator network:
// the sequence of memory accesses depends on n alone.
void sntrup_sort_u32(uint32_t *x, size_t n);
// The weight-286 short vector (coefficients -1, 0, 1) from 761 random words;
// the words are overwritten.
void sntrup_short_from_list(int8_t out[761], uint32_t words[761]);
