// Instruction counts of the Armv8 and portable AES-GCM, AES-CTR and SHA-256
// paths on 16 KiB buffers, through the library's own qm_ functions (the
// selection picks the Armv8 rows, or the portable ones when forced). A plain program (no Google Benchmark, which the
// aarch64 cross build lacks): it runs one operation a given number of times,
// and the instructions are counted by the emulator, one per translation block:
//
//   aarch64-linux-gnu-g++ -O2 -std=c++17 -Isrc bench/bench_crypto_arm.cpp
//       build/aarch64/libquelmo_static.a -lsodium -lpthread -o build/aarch64/bench_crypto_arm
//   qemu-aarch64 -cpu max -L /usr/aarch64-linux-gnu -singlestep -d nochain,exec -D /dev/stdout
//       build/aarch64/bench_crypto_arm gcm arm 3 | grep -c '^Trace'
//
// (each command on one line).//
// Counts for 1 and 3 runs, differenced and divided by 2 * 16384, give
// instructions per byte with the start-up and set-up taken out.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__aarch64__)
#include "crypto/aes.h"
#include "crypto/cpu.h"
#include "crypto/sha256.h"

static const uint64_t LEN = 16384;
static uint8_t s_buf[LEN];

int main(int argc, char **argv) {
  if (argc != 4 || (strcmp(argv[2], "arm") != 0 && strcmp(argv[2], "portable") != 0)) {
    fprintf(stderr, "usage: %s gcm|ctr|sha arm|portable runs\n", argv[0]);
    return 2;
  }
  const char *op = argv[1];
  int arm = strcmp(argv[2], "arm") == 0, runs = atoi(argv[3]);
  qm_crypto_force_portable(arm ? 0 : 1);
  if (arm && strcmp(qm_crypto_path_names(), "armv8/pmull/two-pass/armv8/libsodium") != 0) {
    fprintf(stderr, "not every Armv8 row is selected: %s\n", qm_crypto_path_names());
    return 1;
  }
  static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static const uint8_t iv[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                                 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};
  uint8_t out[32] = {0};
  if (strcmp(op, "gcm") == 0) {
    static const uint8_t aad[4] = {0, 0, 0x40, 0};
    qm_gcm_ctx c;
    qm_gcm_init(&c, key, 128, iv);
    for (int i = 0; i < runs; i++)
      qm_gcm_seal(&c, aad, 4, s_buf, LEN, out);
  } else if (strcmp(op, "ctr") == 0) {
    qm_aesctr_ctx c;
    qm_aesctr_init(&c, key, 128, iv);
    for (int i = 0; i < runs; i++)
      qm_aesctr_xor(&c, s_buf, LEN);
    memcpy(out, s_buf, 16);
  } else if (strcmp(op, "sha") == 0) {
    for (int i = 0; i < runs; i++)
      qm_sha256(s_buf, LEN, out);
  } else {
    fprintf(stderr, "unknown operation %s\n", op);
    return 2;
  }
  // Printed so the work cannot be optimised away.
  for (int i = 0; i < 16; i++)
    printf("%02x", out[i]);
  printf("\n");
  return 0;
}
#else
int main(void) {
  fprintf(stderr, "bench_crypto_arm measures the aarch64 paths; build it for aarch64\n");
  return 0;
}
#endif
