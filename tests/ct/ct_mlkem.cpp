// ML-KEM-768 encapsulation with the secret m (and everything derived from
// it: r, the noise, the shared secret).  The key is public and made here: any
// 384 twelve-bit coefficients below q per row and a seed form a valid one.
#include "crypto/mlkem.h"
#include "ct_check.h"

int main() {
  ct_require_valgrind();
  uint8_t ek[QM_MLKEM768_EK_LEN];
  uint8_t raw[2 * 768];
  ct_fill(raw, sizeof raw, 21);
  for (int j = 0; j < 384; j++) {  // two coefficients in three bytes
    uint16_t a = (uint16_t)((raw[4 * j] | raw[4 * j + 1] << 8) % 3329);
    uint16_t b = (uint16_t)((raw[4 * j + 2] | raw[4 * j + 3] << 8) % 3329);
    uint8_t *o = ek + 3 * j;
    o[0] = (uint8_t)a;
    o[1] = (uint8_t)((a >> 8) | (b << 4));
    o[2] = (uint8_t)(b >> 4);
  }
  ct_fill(ek + 1152, 32, 22);  // rho
  ct_expect(qm_mlkem768_check_ek(ek) == 0, "made key is valid");
  for (uint32_t seed : {23u, 24u}) {
    uint8_t m[32], ct[QM_MLKEM768_CT_LEN], ss[QM_MLKEM768_SS_LEN];
    ct_fill(m, sizeof m, seed);
    ct_secret(m, sizeof m);
    ct_expect(qm_mlkem768_encaps_derand(ct, ss, ek, m) == 0, "encapsulation");
    ct_expect(ct_is_secret(ct, sizeof ct) && ct_is_secret(ss, sizeof ss),
              "ciphertext and shared secret derive from m");
    ct_public(ct, sizeof ct);  // the ciphertext goes on the wire
  }
  printf("ct mlkem: done\n");
  return 0;
}
