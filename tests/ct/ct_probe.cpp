// The check's own probe: a branch on a secret byte, which memcheck must
// report.  CTest passes it only when that report appears, so a harness that
// has stopped seeing secrets (no annotations, another tool) fails loudly.
#include "ct_check.h"

int main() {
  ct_require_valgrind();
  volatile uint8_t key[16];
  for (int i = 0; i < 16; i++)
    key[i] = (uint8_t)i;
  ct_secret((const void *)key, sizeof key);
  int odd = 0;
  if (key[3] & 1)  // deliberately secret-dependent
    odd = 1;
  printf("ct probe ran (%d)\n", odd);
  return 0;
}
