// The GHASH reduction shared by the x86-64 files (aes_x86.cpp, vaes_x86.cpp),
// each of which compiles it with its own instruction-set flags.
// Registers hold a block as one big-endian 128-bit number (the layout of
// h_hi:h_lo); the product of two such values is the bit-reflected field
// product shifted right by one bit, so it is shifted left by one first.
#pragma once
#include <immintrin.h>

// Reduces lo, mid, hi modulo x^128 + x^7 + x^2 + x + 1 in the reflected convention.
__attribute__((always_inline)) static inline __m128i s_reduce(__m128i lo, __m128i mid, __m128i hi) {
  lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  // Shift hi:lo left by one bit.
  __m128i c_lo = _mm_srli_epi32(lo, 31), c_hi = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  __m128i top = _mm_srli_si128(c_lo, 12);
  c_hi = _mm_slli_si128(c_hi, 4);
  c_lo = _mm_slli_si128(c_lo, 4);
  lo = _mm_or_si128(lo, c_lo);
  hi = _mm_or_si128(hi, c_hi);
  hi = _mm_or_si128(hi, top);
  // Fold the low half into the high half.
  __m128i a = _mm_slli_epi32(lo, 31), b = _mm_slli_epi32(lo, 30), d = _mm_slli_epi32(lo, 25);
  a = _mm_xor_si128(a, b);
  a = _mm_xor_si128(a, d);
  b = _mm_srli_si128(a, 4);
  a = _mm_slli_si128(a, 12);
  lo = _mm_xor_si128(lo, a);
  __m128i e = _mm_srli_epi32(lo, 1), f = _mm_srli_epi32(lo, 2), g = _mm_srli_epi32(lo, 7);
  e = _mm_xor_si128(e, f);
  e = _mm_xor_si128(e, g);
  e = _mm_xor_si128(e, b);
  lo = _mm_xor_si128(lo, e);
  return _mm_xor_si128(hi, lo);
}

