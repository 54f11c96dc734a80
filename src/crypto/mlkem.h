// ML-KEM-768 encapsulation (the sender's side of the key encapsulation).
#pragma once
#include <cstddef>
#include <cstdint>

enum {
  QM_MLKEM768_EK_LEN = 1184,
  QM_MLKEM768_CT_LEN = 1088,
  QM_MLKEM768_SS_LEN = 32,
};

// 0 when every coefficient of the encoded key is below q, else -1.
int qm_mlkem768_check_ek(const uint8_t ek[1184]);
// Same check for a key of a given length: -1 unless n is 1184.
int qm_mlkem768_check_ek_n(const uint8_t *ek, size_t n);
// Deterministic encapsulation from the caller's 32 random bytes m.
int qm_mlkem768_encaps_derand(uint8_t ct[1088], uint8_t ss[32], const uint8_t ek[1184],
                              const uint8_t m[32]);
// Encapsulation with fresh randomness. 0, or -1 for a bad key or no randomness.
int qm_mlkem768_encaps(uint8_t ct[1088], uint8_t ss[32], const uint8_t ek[1184]);
