// Constant-time check: runs one operation with its secrets marked undefined for
// Valgrind memcheck. Memcheck then reports every branch and every memory index
// that depends on a secret ("Conditional jump or move depends on uninitialised
// value(s)", "Use of uninitialised value of size 8"), so under
// `valgrind --error-exitcode=1` a clean exit means the operation's control flow
// and memory accesses do not depend on the secrets.
//
//   ct_check NAME        run one operation (see --list)
//   ct_check --list      print the operation names, one a line
//   ct_check --registered NAME...
//                        exit 1 unless the names given are exactly the table's
//                        (the build registers each operation as a test)
//
// Adding an operation: write a function that sets up its inputs, calls
// ct_secret() on every secret byte, runs the operation and leaves its results
// in memory (ct_sink); results that are public by nature are declassified with
// ct_public() before anything branches on them. Add a row to kOps and the name
// to QUELMO_CT_OPS in tests/ct/CMakeLists.txt.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "crypto/adapter.h"
#include "crypto/aes.h"
#include "crypto/cpu.h"
#include "crypto/secure.h"

namespace {

void ct_secret(const void *p, size_t n) {
  (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}

void ct_public(const void *p, size_t n) {
  (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
}

// Results are stored here so the compiler keeps the work; storing undefined
// bytes is not itself reported.
volatile uint8_t ct_sink[64];

void ct_keep(const void *p, size_t n) {
  const uint8_t *b = (const uint8_t *)p;
  for (size_t i = 0; i < n; i++)
    ct_sink[i % sizeof ct_sink] = b[i];
}

void fill(uint8_t *p, size_t n, uint8_t seed) {
  for (size_t i = 0; i < n; i++)
    p[i] = (uint8_t)(seed + i * 37);
}

// ---- operations ----

void op_aes_setkey() {
  for (int bits : {128, 256}) {
    uint8_t key[32];
    fill(key, sizeof key, 1);
    ct_secret(key, sizeof key);
    qm_aes_ctx c;
    qm_aes_setkey(&c, key, bits);
    ct_keep(c.rk, sizeof c.rk);
  }
}

void op_aes_encrypt() {
  for (int bits : {128, 256}) {
    uint8_t key[32], block[16];
    fill(key, sizeof key, 2);
    fill(block, sizeof block, 3);
    ct_secret(key, sizeof key);
    ct_secret(block, sizeof block);
    qm_aes_ctx c;
    qm_aes_setkey(&c, key, bits);
    qm_aes_encrypt(&c, block, block);
    ct_keep(block, sizeof block);
  }
}

// Key, counter and data secret; lengths public, split so that every branch of
// the key-stream bookkeeping (rest of a block, whole blocks, tail) runs.
void op_aes_ctr() {
  for (int bits : {128, 256}) {
    uint8_t key[32], iv[16], buf[300];
    fill(key, sizeof key, 4);
    fill(iv, sizeof iv, 5);
    fill(buf, sizeof buf, 6);
    ct_secret(key, sizeof key);
    ct_secret(iv, sizeof iv);
    ct_secret(buf, sizeof buf);
    qm_aesctr_ctx c;
    qm_aesctr_init(&c, key, bits, iv);
    qm_aesctr_xor(&c, buf, 5);
    qm_aesctr_xor(&c, buf + 5, 150);
    qm_aesctr_xor(&c, buf + 155, 145);
    ct_keep(buf, sizeof buf);
  }
}

// GHASH with a secret hash subkey and secret data.
void op_ghash() {
  qm_gcm_ctx c;
  memset(&c, 0, sizeof c);
  c.h_hi = 0x66e94bd4ef8a2c3bULL;
  c.h_lo = 0x884cfa59ca342b2eULL;
  uint8_t data[200];
  fill(data, sizeof data, 7);
  ct_secret(&c.h_hi, sizeof c.h_hi);
  ct_secret(&c.h_lo, sizeof c.h_lo);
  ct_secret(data, sizeof data);
  uint64_t y_hi = 0, y_lo = 0;
  ghash_blocks(&c, &y_hi, &y_lo, data, sizeof data);
  ct_keep(&y_hi, 8);
  ct_keep(&y_lo, 8);
}

// The packet shape: 4 bytes of public length as associated data, a secret body.
void op_gcm_seal() {
  for (int bits : {128, 256}) {
    uint8_t key[32], iv[12], buf[300], tag[16];
    uint8_t aad[4] = {0, 0, 1, 44};
    fill(key, sizeof key, 8);
    fill(iv, sizeof iv, 9);
    fill(buf, sizeof buf, 10);
    ct_secret(key, sizeof key);
    ct_secret(iv, sizeof iv);
    ct_secret(buf, sizeof buf);
    qm_gcm_ctx c;
    qm_gcm_init(&c, key, bits, iv);
    qm_gcm_seal(&c, aad, 4, buf, sizeof buf, tag);
    ct_keep(buf, sizeof buf);
    ct_keep(tag, sizeof tag);
  }
}

// Opening a genuine and a forged packet with a secret key: only the accept or
// reject (declassified inside qm_gcm_open) may steer the code.
void op_gcm_open() {
  for (int bits : {128, 256}) {
    uint8_t key[32], iv[12], buf[300], tag[16];
    uint8_t aad[4] = {0, 0, 1, 44};
    fill(key, sizeof key, 11);
    fill(iv, sizeof iv, 12);
    fill(buf, sizeof buf, 13);
    qm_gcm_ctx s;
    qm_gcm_init(&s, key, bits, iv);
    qm_gcm_seal(&s, aad, 4, buf, sizeof buf, tag);
    for (int forge = 0; forge < 2; forge++) {
      uint8_t pkt[300], t[16];
      memcpy(pkt, buf, sizeof pkt);
      memcpy(t, tag, 16);
      t[15] ^= (uint8_t)forge;
      ct_secret(key, sizeof key);
      ct_secret(iv, sizeof iv);
      qm_gcm_ctx o;
      qm_gcm_init(&o, key, bits, iv);
      int32_t rc = qm_gcm_open(&o, aad, 4, pkt, sizeof pkt, t);
      ct_keep(&rc, sizeof rc);
      ct_keep(pkt, sizeof pkt);
    }
  }
}

// chacha20-poly1305@openssh.com as the packet layer checks it: the Poly1305 tag
// of the packet under a secret one-time key, compared with the received tag by
// qm_ct_eq. Whether the packet is accepted is public; nothing before may leak.
void op_poly1305_tag_compare() {
  uint8_t pk[32], pkt[4 + 200 + 16], mac[16];
  fill(pk, sizeof pk, 14);
  fill(pkt, sizeof pkt, 15);
  qm_poly1305(pkt + 204, pkt, 204, pk);
  for (int forge = 0; forge < 2; forge++) {
    pkt[203] ^= (uint8_t)forge;
    ct_secret(pk, sizeof pk);
    ct_secret(pkt + 4, 200);  // the encrypted body; the tag itself came off the wire
    qm_poly1305(mac, pkt, 204, pk);
    int32_t ok = qm_ct_eq(mac, pkt + 204, 16);
    ct_public(&ok, sizeof ok);
    ct_keep(&ok, sizeof ok);
  }
}

void op_ct_eq() {
  for (size_t n : {1, 16, 32, 33}) {
    uint8_t a[33], b[33];
    fill(a, sizeof a, 16);
    fill(b, sizeof b, 16);
    b[n - 1] ^= 0x40;
    for (int differ = 0; differ < 2; differ++) {
      ct_secret(a, sizeof a);
      ct_secret(b, sizeof b);
      int32_t r = qm_ct_eq(a, differ ? b : a, n);
      ct_keep(&r, sizeof r);
    }
  }
}

// Negative controls: each leaks on purpose, so the check itself is shown to
// catch a table index and a branch on a secret (registered as expected failures).
const uint8_t kTable[256] = {1, 2, 3};

void op_canary_table_index() {
  uint8_t s[1] = {200};
  ct_secret(s, 1);
  ct_keep(&kTable[s[0]], 1);
}

void op_canary_branch() {
  uint8_t s[1] = {7};
  ct_secret(s, 1);
  uint8_t r = 0;
  if (s[0] & 1)
    r = (uint8_t)ct_sink[1];
  ct_keep(&r, 1);
}

struct ct_op {
  const char *name;
  void (*run)();
  int fast;  // 1: runs on the processor's AES instructions when present
};

const ct_op kOps[] = {
    {"aes-setkey", op_aes_setkey, 0},
    {"aes-encrypt", op_aes_encrypt, 0},
    {"aes-ctr", op_aes_ctr, 0},
    {"ghash", op_ghash, 0},
    {"gcm-seal", op_gcm_seal, 0},
    {"gcm-open", op_gcm_open, 0},
    {"aes-ctr-fast", op_aes_ctr, 1},
    {"gcm-seal-fast", op_gcm_seal, 1},
    {"gcm-open-fast", op_gcm_open, 1},
    {"poly1305-tag-compare", op_poly1305_tag_compare, 0},
    {"ct-eq", op_ct_eq, 0},
    {"canary-table-index", op_canary_table_index, 0},
    {"canary-branch", op_canary_branch, 0},
};

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "--list") == 0) {
    for (const ct_op &op : kOps)
      printf("%s\n", op.name);
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "--registered") == 0) {
    std::set<std::string> have, given(argv + 2, argv + argc);
    for (const ct_op &op : kOps)
      have.insert(op.name);
    for (const std::string &n : have)
      if (!given.count(n))
        fprintf(stderr, "operation %s is not registered as a test\n", n.c_str());
    for (const std::string &n : given)
      if (!have.count(n))
        fprintf(stderr, "test %s names no operation\n", n.c_str());
    return have == given ? 0 : 1;
  }
  if (argc != 2) {
    fprintf(stderr, "usage: %s NAME | --list | --registered NAME...\n", argv[0]);
    return 2;
  }
  if (!RUNNING_ON_VALGRIND)
    fprintf(stderr, "note: not under Valgrind, so nothing is checked\n");
  for (const ct_op &op : kOps) {
    if (strcmp(op.name, argv[1]) != 0)
      continue;
    if (op.fast) {
      const uint32_t need = QM_CPU_AESNI | QM_CPU_PCLMUL;
      if ((qm_cpu_detected() & need) != need) {
        printf("%s: the processor (as Valgrind presents it) has no AES-NI; nothing to check\n",
               op.name);
        return 0;
      }
    }
    qm_crypto_force_portable(op.fast ? 0 : 1);
    printf("%s on the %s path\n", op.name, qm_crypto_path());
    op.run();
    return 0;
  }
  fprintf(stderr, "no operation %s (see --list)\n", argv[1]);
  return 2;
}
