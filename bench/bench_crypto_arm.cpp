// Instruction counts of the Armv8 and portable AES-GCM, AES-CTR and SHA-256
// paths on 16 KiB buffers. A plain program (no Google Benchmark, which the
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
#include "crypto/aes_arm.h"
#include "crypto/cpu.h"
#include "crypto/sha256.h"
#include "crypto/sha256_arm.h"

static const uint64_t LEN = 16384;
static uint8_t s_buf[LEN];

static const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The seal as the packet layer runs it, from the arm pieces.
static void s_arm_seal(qm_gcm_ctx *c, const uint8_t aad[4], uint8_t tag[16]) {
  aesarm_gcm_crypt(&c->aes, c->nonce, 2, s_buf, LEN);
  uint64_t y_hi = 0, y_lo = 0;
  pmull_ghash(c->h_hi, c->h_lo, &y_hi, &y_lo, aad, 4);
  pmull_ghash(c->h_hi, c->h_lo, &y_hi, &y_lo, s_buf, LEN);
  uint8_t lens[16] = {0};
  lens[7] = 32;
  lens[13] = (uint8_t)((LEN * 8) >> 16);
  pmull_ghash(c->h_hi, c->h_lo, &y_hi, &y_lo, lens, 16);
  uint8_t cb[16] = {0};
  memcpy(cb, c->nonce, 12);
  cb[15] = 1;
  aesarm_encrypt(&c->aes, cb, tag);
  for (int i = 0; i < 8; i++) {
    tag[i] ^= (uint8_t)(y_hi >> (56 - 8 * i));
    tag[8 + i] ^= (uint8_t)(y_lo >> (56 - 8 * i));
  }
}

int main(int argc, char **argv) {
  if (argc != 4 || (strcmp(argv[2], "arm") != 0 && strcmp(argv[2], "portable") != 0)) {
    fprintf(stderr, "usage: %s gcm|ctr|sha arm|portable runs\n", argv[0]);
    return 2;
  }
  const char *op = argv[1];
  int arm = strcmp(argv[2], "arm") == 0, runs = atoi(argv[3]);
  qm_crypto_force_portable(1);
  static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static const uint8_t iv[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                                 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};
  uint8_t out[32] = {0};
  if (strcmp(op, "gcm") == 0) {
    static const uint8_t aad[4] = {0, 0, 0x40, 0};
    qm_gcm_ctx c;
    qm_gcm_init(&c, key, 128, iv);
    for (int i = 0; i < runs; i++) {
      if (arm)
        s_arm_seal(&c, aad, out);
      else
        qm_gcm_seal(&c, aad, 4, s_buf, LEN, out);
    }
  } else if (strcmp(op, "ctr") == 0) {
    qm_aesctr_ctx c;
    qm_aesctr_init(&c, key, 128, iv);
    for (int i = 0; i < runs; i++) {
      if (arm)
        aesarm_ctr_blocks(&c.aes, c.ctr_block, s_buf, LEN / 16);
      else
        qm_aesctr_xor(&c, s_buf, LEN);
    }
    memcpy(out, s_buf, 16);
  } else if (strcmp(op, "sha") == 0) {
    for (int i = 0; i < runs; i++) {
      if (arm) {
        qm_sha256_ctx c;
        qm_sha256_init(&c);
        sha256arm_blocks(c.state, s_buf, LEN / 64, K);
        uint8_t pad[64] = {0x80};
        pad[61] = (uint8_t)((LEN * 8) >> 16);
        sha256arm_blocks(c.state, pad, 1, K);
        for (int w = 0; w < 8; w++)
          for (int b = 0; b < 4; b++)
            out[4 * w + b] = (uint8_t)(c.state[w] >> (24 - 8 * b));
      } else {
        qm_sha256(s_buf, LEN, out);
      }
    }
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
