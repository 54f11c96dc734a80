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
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "conn/kex.h"
#include "crypto/adapter.h"
#include "crypto/aes.h"
#include "crypto/bn.h"
#include "crypto/chacha_impl.h"
#include "crypto/poly1305_impl.h"
#include "crypto/cpu.h"
#include "crypto/mlkem.h"
#include "crypto/rsa.h"
#include "crypto/secure.h"
#include "crypto/sha256.h"
#include "crypto/sntrup761.h"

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
  qm_poly1305_auth(pkt + 204, pkt, 204, pk);
  for (int forge = 0; forge < 2; forge++) {
    pkt[203] ^= (uint8_t)forge;
    ct_secret(pk, sizeof pk);
    ct_secret(pkt + 4, 200);  // the encrypted body; the tag itself came off the wire
    qm_poly1305_auth(mac, pkt, 204, pk);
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

// ---- keys and key exchange ----

// Stops the run (exit 3, a failed test) unless memcheck sees the bytes as
// derived from a secret, read without a report.  Each operation below checks
// its outputs so before declassifying them: a secret that never reached the
// operation (a slip in the set-up) cannot pass as clean.
void ct_expect_secret(const void *p, size_t n, const char *what) {
  uint8_t vbits[2048];
  uint8_t any = 0;
  if (n <= sizeof vbits && VALGRIND_GET_VBITS(p, vbits, n) == 1) {
    for (size_t i = 0; i < n; i++)
      any |= vbits[i];
  }
  if (RUNNING_ON_VALGRIND && any == 0) {
    fprintf(stderr, "%s: the result does not derive from the secret\n", what);
    exit(3);
  }
}

// Stops the run on a failed public condition (a refused input, a wrong result).
void ct_expect(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "%s\n", what);
    exit(3);
  }
}

void unhex(const char *h, uint8_t *out, size_t n) {
  for (size_t i = 0; i < n; i++) {
    unsigned v = 0;
    sscanf(h + 2 * i, "%2x", &v);
    out[i] = (uint8_t)v;
  }
}

// 2^x mod the 2048-bit MODP group with x secret, loaded at the group's width;
// also an x whose top bytes are zero, which must cost the same.
void op_bn_modexp() {
  for (size_t zero_top : {0, 9}) {
    uint8_t pb[256], xb[64], out[256];
    unhex(GROUP14_HEX, pb, sizeof pb);
    fill(xb, sizeof xb, 20);
    memset(xb, 0, zero_top);
    qm_bn p, g, x, r;
    ct_expect(qm_bn_from_bytes(&p, pb, sizeof pb) == 0, "group modulus");
    qm_bn_set_u32(&g, 2);
    ct_secret(xb, sizeof xb);
    ct_expect(qm_bn_load_secret(&x, xb, sizeof xb, p.used) == 0, "secret exponent load");
    ct_expect(qm_bn_modexp(&r, &g, &x, &p) == 0, "modexp");
    qm_bn_to_bytes(&r, out, sizeof out);
    ct_expect_secret(out, sizeof out, "bn-modexp");
    ct_public(out, sizeof out);  // 2^x is what the exchange sends
    ct_keep(out, sizeof out);
  }
}

// RSA signing with a secret d, also one with zero top bytes.  The modulus is
// any odd number of k bytes: only the path through the code is checked here
// (test_rsa checks the signatures against OpenSSL).
void op_rsa_sign() {
  struct {
    size_t k, zero_top;
  } cases[] = {{256, 0}, {256, 17}, {384, 0}};
  for (const auto &c : cases) {
    uint8_t nb[384], d[384], sig[1024];
    uint8_t *n = nb + sizeof nb - c.k;  // the k bytes end the buffer
    fill(n, c.k, 21);
    n[0] |= 0xc0;
    nb[sizeof nb - 1] |= 1;
    fill(d, c.k, 22);
    d[0] &= 0x3f;
    memset(d, 0, c.zero_top);
    const uint8_t msg[32] = {1, 2, 3};
    ct_secret(d, c.k);
    for (int32_t bits : {256, 512}) {
      ct_expect(qm_rsa_sign(n, c.k, d, c.k, bits, msg, sizeof msg, sig) == (int32_t)c.k,
                "rsa sign");
      ct_expect_secret(sig, c.k, "rsa-sign");
      ct_public(sig, c.k);  // the signature goes on the wire
      ct_keep(sig, c.k);
    }
  }
}

// HMAC-SHA-256 with a secret key over secret data (hmac-sha2-256 without etm
// tags the plaintext), the packet layer's tag comparison, and a key longer
// than a block (hashed first).
void op_hmac_sha256() {
  for (size_t n : {0, 1, 55, 64, 300}) {
    uint8_t key[32], long_key[100], data[300], sent[32], mine[32];
    const uint8_t seq[4] = {0, 0, 0, 7};
    fill(key, sizeof key, 23);
    fill(long_key, sizeof long_key, 24);
    fill(data, n, 25);
    ct_secret(key, sizeof key);
    ct_secret(long_key, sizeof long_key);
    ct_secret(data, n);
    qm_hmac256_ctx h;
    qm_hmac256_init(&h, key, sizeof key);
    qm_hmac256_update(&h, seq, sizeof seq);
    qm_hmac256_update(&h, data, n);
    qm_hmac256_final(&h, sent);
    ct_expect_secret(sent, sizeof sent, "hmac-sha256");
    ct_public(sent, sizeof sent);  // the tag goes on the wire
    for (int forge = 0; forge < 2; forge++) {
      uint8_t got[32];
      memcpy(got, sent, sizeof got);
      got[5] ^= (uint8_t)forge;
      qm_hmac256_init(&h, key, sizeof key);
      qm_hmac256_update(&h, seq, sizeof seq);
      qm_hmac256_update(&h, data, n);
      qm_hmac256_final(&h, mine);
      int32_t ok = qm_ct_eq(mine, got, sizeof mine);
      ct_public(&ok, sizeof ok);  // accepting or dropping the packet is visible
      ct_expect(ok == (forge == 0), "hmac tag comparison");
    }
    qm_hmac256_init(&h, long_key, sizeof long_key);
    qm_hmac256_update(&h, data, n);
    qm_hmac256_final(&h, mine);
    ct_expect_secret(mine, sizeof mine, "hmac-sha256 long key");
    ct_keep(mine, sizeof mine);
    qm_wipe(&h, sizeof h);
  }
}

// ML-KEM-768 encapsulation with a secret m (and all it derives: r, the noise,
// the shared secret).  The encapsulation key is public and made here: any
// twelve-bit coefficients below q and a seed form a valid one.
void op_mlkem768_encaps() {
  uint8_t ek[QM_MLKEM768_EK_LEN], raw[4 * 384];
  fill(raw, sizeof raw, 26);
  for (int j = 0; j < 384; j++) {  // two coefficients in three bytes
    uint16_t a = (uint16_t)((raw[4 * j] | raw[4 * j + 1] << 8) % 3329);
    uint16_t b = (uint16_t)((raw[4 * j + 2] | raw[4 * j + 3] << 8) % 3329);
    ek[3 * j] = (uint8_t)a;
    ek[3 * j + 1] = (uint8_t)((a >> 8) | (b << 4));
    ek[3 * j + 2] = (uint8_t)(b >> 4);
  }
  fill(ek + 1152, 32, 27);  // rho
  ct_expect(qm_mlkem768_check_ek(ek) == 0, "made key is valid");
  for (uint8_t seed : {28, 29}) {
    uint8_t m[32], ct[QM_MLKEM768_CT_LEN], ss[QM_MLKEM768_SS_LEN];
    fill(m, sizeof m, seed);
    ct_secret(m, sizeof m);
    ct_expect(qm_mlkem768_encaps_derand(ct, ss, ek, m) == 0, "encapsulation");
    ct_expect_secret(ct, sizeof ct, "mlkem768-encaps ciphertext");
    ct_expect_secret(ss, sizeof ss, "mlkem768-encaps shared secret");
    ct_public(ct, sizeof ct);  // the ciphertext goes on the wire
    ct_keep(ss, sizeof ss);
  }
}

// sntrup761 encapsulation with secret random words (and all they derive: the
// short vector, the sort, the product, the hashes, the session key). Any
// 1,158 bytes are a public key.
void op_sntrup761_encaps() {
  uint8_t pk[QM_SNTRUP761_PK_LEN];
  fill(pk, sizeof pk, 32);
  for (uint8_t seed : {33, 34}) {
    uint8_t rnd[QM_SNTRUP761_RND_LEN], ct[QM_SNTRUP761_CT_LEN], ss[QM_SNTRUP761_SS_LEN];
    fill(rnd, sizeof rnd, seed);
    ct_secret(rnd, sizeof rnd);
    qm_sntrup761_encaps_derand(ct, ss, pk, rnd);
    ct_expect_secret(ct, sizeof ct, "sntrup761-encaps ciphertext");
    ct_expect_secret(ss, sizeof ss, "sntrup761-encaps session key");
    ct_public(ct, sizeof ct);  // the ciphertext goes on the wire
    ct_keep(ss, sizeof ss);
  }
}

// X25519 through the adapter with a secret scalar; the exchange refuses an
// all-zero result, which depends on the peer's public value only, so that
// decision is declassified (inside qm_x25519 for libsodium's own verdict).
void op_x25519() {
  uint8_t peer_secret[32], peer[32], mine[32], pub[32], shared[32];
  const uint8_t zero[32] = {0}, low_order[32] = {0};
  fill(peer_secret, 32, 30);
  qm_x25519_public(peer, peer_secret);  // arrives in the clear
  fill(mine, 32, 31);
  ct_secret(mine, 32);
  qm_x25519_public(pub, mine);
  ct_expect_secret(pub, 32, "x25519 public value");
  ct_public(pub, 32);  // sent to the peer
  for (const uint8_t *their : {(const uint8_t *)peer, low_order}) {
    qm_x25519(shared, mine, their);
    int32_t is_zero = qm_ct_eq(shared, zero, 32);
    ct_public(&is_zero, sizeof is_zero);
    ct_expect(is_zero == (their == low_order), "x25519 all-zero result");
    if (!is_zero)
      ct_expect_secret(shared, 32, "x25519 shared value");
    ct_keep(shared, 32);
  }
}

void chacha_nonce(uint8_t nonce[8], uint32_t seq) {
  memset(nonce, 0, 4);
  for (int i = 0; i < 4; i++)
    nonce[4 + i] = (uint8_t)(seq >> (24 - 8 * i));
}

// chacha20-poly1305@openssh.com as the packet layer builds it from the
// adapter's qm_chacha20_djb, qm_chacha20 and qm_poly1305_auth (whichever rows
// Valgrind's processor selects; the longer bodies run the vector steps of a
// Poly1305 row and its block-by-block tail), with secret keys and plaintext:
// sealing, opening a genuine packet and refusing a changed tag.  The decrypted
// length and the accept or reject are public by nature (the receiver reads
// and drops by them in plain view).
void op_chacha20_poly1305() {
  uint8_t main_key[32], len_key[32], zero[32] = {0};
  fill(main_key, 32, 32);
  fill(len_key, 32, 33);
  ct_secret(main_key, 32);
  ct_secret(len_key, 32);
  for (size_t body : {12, 60, 300, 1000}) {
    uint8_t pkt[4 + 1000 + 16], pk[32], nonce[8], mac[16], len[4];
    const size_t t = 4 + body;
    const uint32_t seq = 3;
    pkt[0] = 0;
    pkt[1] = 0;
    pkt[2] = (uint8_t)(body >> 8);
    pkt[3] = (uint8_t)body;
    fill(pkt + 4, body, 34);
    ct_secret(pkt + 4, body);
    chacha_nonce(nonce, seq);
    qm_chacha20_djb(pkt, pkt, 4, len_key, nonce, 0);
    qm_chacha20(pkt + 4, pkt + 4, t - 4, main_key, nonce, 1);
    qm_chacha20_djb(pk, zero, 32, main_key, nonce, 0);
    qm_poly1305_auth(pkt + t, pkt, t, pk);
    ct_expect_secret(pkt, 4, "chacha20 length");
    ct_expect_secret(pkt + t, 16, "poly1305 tag");
    ct_public(pkt, t + 16);  // ciphertext and tag go on the wire
    for (int forge = 0; forge < 2; forge++) {
      uint8_t in[sizeof pkt];
      memcpy(in, pkt, t + 16);
      in[t + 2] ^= (uint8_t)forge;
      qm_chacha20_djb(len, in, 4, len_key, nonce, 0);
      ct_public(len, sizeof len);
      ct_expect(((uint32_t)len[2] << 8 | len[3]) + 4 == t, "decrypted length");
      qm_chacha20_djb(pk, zero, 32, main_key, nonce, 0);
      qm_poly1305_auth(mac, in, t, pk);
      int32_t ok = qm_ct_eq(mac, in + t, 16);
      ct_public(&ok, sizeof ok);
      ct_expect(ok == (forge == 0), "poly1305 verdict");
      if (ok) {
        qm_chacha20_djb(in + 4, in + 4, t - 4, main_key, nonce, 1);
        ct_keep(in + 4, t - 4);
      }
    }
    qm_wipe(pk, sizeof pk);
  }
}

// Ed25519 through the adapter: key derivation from a secret seed and signing.
void op_ed25519_sign() {
  uint8_t seed[32], sk[64], pk[32], sig[64];
  const uint8_t msg[] = "exchange hash stand-in";
  fill(seed, 32, 35);
  ct_secret(seed, 32);
  qm_ed25519_key_pair(sk, pk, seed);
  ct_expect_secret(pk, 32, "ed25519 public key");
  ct_public(pk, 32);       // the host key's public half,
  ct_public(sk + 32, 32);  // also kept inside the secret key
  qm_ed25519_sign(sig, sk, msg, sizeof msg);
  ct_expect_secret(sig, 64, "ed25519 signature");
  ct_public(sig, 64);  // the signature goes on the wire
  ct_expect(qm_ed25519_check(sig, pk, msg, sizeof msg) == 0, "ed25519 signature verifies");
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
  // QM_CPU_ bits of the processor rows it runs on (all detected features
  // active); 0: the portable path.
  uint32_t need;
};

const uint32_t AES_ROWS = QM_CPU_AESNI | QM_CPU_PCLMUL;
// Valgrind offers no AVX-512, so the Poly1305 row is the one it can reach.
const uint32_t POLY_ROWS = QM_CPU_AVX2;

const ct_op kOps[] = {
    {"aes-setkey", op_aes_setkey, 0},
    {"aes-encrypt", op_aes_encrypt, 0},
    {"aes-ctr", op_aes_ctr, 0},
    {"ghash", op_ghash, 0},
    {"gcm-seal", op_gcm_seal, 0},
    {"gcm-open", op_gcm_open, 0},
    {"aes-ctr-fast", op_aes_ctr, AES_ROWS},
    {"gcm-seal-fast", op_gcm_seal, AES_ROWS},
    {"gcm-open-fast", op_gcm_open, AES_ROWS},
    {"poly1305-tag-compare", op_poly1305_tag_compare, 0},
    {"ct-eq", op_ct_eq, 0},
    {"bn-modexp", op_bn_modexp, 0},
    {"rsa-sign", op_rsa_sign, 0},
    {"hmac-sha256", op_hmac_sha256, 0},
    {"mlkem768-encaps", op_mlkem768_encaps, 0},
    {"sntrup761-encaps", op_sntrup761_encaps, 0},
    {"x25519", op_x25519, 0},
    {"chacha20-poly1305", op_chacha20_poly1305, 0},
    {"poly1305-tag-compare-fast", op_poly1305_tag_compare, POLY_ROWS},
    {"chacha20-poly1305-fast", op_chacha20_poly1305, POLY_ROWS},
    {"ed25519-sign", op_ed25519_sign, 0},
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
    if (op.need != 0 && (qm_cpu_detected() & op.need) != op.need) {
      printf("%s: the processor (as Valgrind presents it) lacks the instructions of its rows;"
             " nothing to check\n",
             op.name);
      return 0;
    }
    qm_crypto_force_portable(op.need != 0 ? 0 : 1);
    printf("%s on the %s path\n", op.name, qm_crypto_path_names());
    op.run();
    return 0;
  }
  fprintf(stderr, "no operation %s (see --list)\n", argv[1]);
  return 2;
}
