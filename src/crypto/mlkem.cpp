// ML-KEM-768 encapsulation: key check, matrix sampling, noise sampling, NTT
// arithmetic, compression and encoding.
//
// Coefficients are kept fully reduced in [0, q) as uint16_t. Every reduction
// and compression is branch-free, so the timing never depends on m, r, the
// noise or the shared secret; only the public key and its matrix are
// handled with data-dependent branches (rejection sampling).
#include "crypto/mlkem.h"

#include <cstring>

#include "crypto/keccak.h"
#include "crypto/secure.h"

namespace {

const int N = 256;
const int K = 3;
const uint32_t Q = 3329;
const int DU = 10;
const int DV = 4;
const int POLY_BYTES = 384;             // 256 coefficients of 12 bits
const int EK_T_BYTES = K * POLY_BYTES;  // 1152, followed by the 32-byte rho
const int CT_U_BYTES = K * 32 * DU;     // 960, followed by 32 * DV = 128

struct poly {
  uint16_t c[N];
};

// ---- arithmetic modulo q -------------------------------------------------

// r in [0, 2q) -> r mod q, without a branch.
inline uint16_t s_csubq(uint32_t r) {
  r -= Q;
  r += Q & (0u - (r >> 31));
  return (uint16_t)r;
}

// Barrett reduction of any 32-bit value: floor(2^32 / q) = 1290167 leaves the
// remainder estimate below 2q.
inline uint16_t s_reduce(uint32_t x) {
  uint32_t quot = (uint32_t)(((uint64_t)x * 1290167u) >> 32);
  return s_csubq(x - quot * Q);
}

inline uint16_t s_add(uint16_t a, uint16_t b) {
  return s_csubq((uint32_t)a + b);
}
inline uint16_t s_sub(uint16_t a, uint16_t b) {
  return s_csubq((uint32_t)a + Q - b);
}
inline uint16_t s_mul(uint16_t a, uint16_t b) {
  return s_reduce((uint32_t)a * b);
}

// ---- NTT tables: powers of the root of unity 17 in bit-reversed order ----

struct ntt_tables {
  uint16_t zeta[128];   // 17^BitRev7(i)
  uint16_t gamma[128];  // 17^(2 BitRev7(i) + 1)
};

constexpr unsigned s_bitrev7(unsigned i) {
  unsigned r = 0;
  for (int b = 0; b < 7; b++)
    r |= ((i >> b) & 1u) << (6 - b);
  return r;
}

constexpr uint32_t s_pow17(unsigned e) {
  uint32_t r = 1;
  for (unsigned i = 0; i < e; i++)
    r = r * 17 % Q;
  return r;
}

constexpr ntt_tables s_make_tables() {
  ntt_tables t{};
  for (unsigned i = 0; i < 128; i++) {
    t.zeta[i] = (uint16_t)s_pow17(s_bitrev7(i));
    t.gamma[i] = (uint16_t)s_pow17(2 * s_bitrev7(i) + 1);
  }
  return t;
}

constexpr ntt_tables TAB = s_make_tables();

void s_ntt(poly *f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < N; start += 2 * len) {
      uint16_t z = TAB.zeta[i++];
      for (int j = start; j < start + len; j++) {
        uint16_t t = s_mul(z, f->c[j + len]);
        f->c[j + len] = s_sub(f->c[j], t);
        f->c[j] = s_add(f->c[j], t);
      }
    }
  }
}

void s_invntt(poly *f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < N; start += 2 * len) {
      uint16_t z = TAB.zeta[i--];
      for (int j = start; j < start + len; j++) {
        uint16_t t = f->c[j];
        f->c[j] = s_add(t, f->c[j + len]);
        f->c[j + len] = s_mul(z, s_sub(f->c[j + len], t));
      }
    }
  }
  for (int j = 0; j < N; j++)
    f->c[j] = s_mul(f->c[j], 3303);  // 128^-1 mod q
}

// acc += a * b in the NTT domain (pairs of degree-one products).
void s_mul_acc(poly *acc, const poly *a, const poly *b) {
  for (int i = 0; i < 128; i++) {
    uint16_t a0 = a->c[2 * i], a1 = a->c[2 * i + 1];
    uint16_t b0 = b->c[2 * i], b1 = b->c[2 * i + 1];
    uint16_t c0 = s_add(s_mul(a0, b0), s_mul(s_mul(a1, b1), TAB.gamma[i]));
    uint16_t c1 = s_add(s_mul(a0, b1), s_mul(a1, b0));
    acc->c[2 * i] = s_add(acc->c[2 * i], c0);
    acc->c[2 * i + 1] = s_add(acc->c[2 * i + 1], c1);
  }
}

void s_poly_add(poly *r, const poly *a) {
  for (int j = 0; j < N; j++)
    r->c[j] = s_add(r->c[j], a->c[j]);
}

// ---- sampling --------------------------------------------------------------

// Uniform polynomial in the NTT domain from SHAKE128(rho || b0 || b1).
// The matrix is public, so rejection may branch.
void s_sample_ntt(poly *a, const uint8_t rho[32], uint8_t b0, uint8_t b1) {
  qm_keccak_ctx x;
  uint8_t idx[2] = {b0, b1};
  qm_shake128_init(&x);
  qm_keccak_absorb(&x, rho, 32);
  qm_keccak_absorb(&x, idx, 2);
  uint8_t buf[168];
  int n = 0;
  while (n < N) {
    qm_keccak_squeeze(&x, buf, sizeof buf);
    for (size_t p = 0; p + 3 <= sizeof buf && n < N; p += 3) {
      uint16_t d1 = (uint16_t)(buf[p] | ((buf[p + 1] & 0x0f) << 8));
      uint16_t d2 = (uint16_t)((buf[p + 1] >> 4) | (buf[p + 2] << 4));
      if (d1 < Q)
        a->c[n++] = d1;
      if (d2 < Q && n < N)
        a->c[n++] = d2;
    }
  }
  qm_keccak_wipe(&x);
}

// Centered binomial noise with eta = 2 from PRF(r, nonce) = SHAKE256(r || nonce).
void s_sample_cbd2(poly *f, const uint8_t r[32], uint8_t nonce) {
  uint8_t in[33];
  uint8_t buf[128];
  memcpy(in, r, 32);
  in[32] = nonce;
  qm_shake256(in, sizeof in, buf, sizeof buf);
  for (int i = 0; i < 128; i++) {
    for (int h = 0; h < 2; h++) {
      uint32_t bits = (uint32_t)(buf[i] >> (4 * h));
      uint32_t x = (bits & 1) + ((bits >> 1) & 1);
      uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
      f->c[2 * i + h] = s_csubq(x + Q - y);
    }
  }
  qm_wipe(in, sizeof in);
  qm_wipe(buf, sizeof buf);
}

// ---- encoding and compression ------------------------------------------------

// 12-bit coefficients, two per three bytes; values are not reduced here.
void s_decode12(poly *f, const uint8_t *b) {
  for (int i = 0; i < N / 2; i++) {
    const uint8_t *p = b + 3 * i;
    f->c[2 * i] = (uint16_t)(p[0] | ((p[1] & 0x0f) << 8));
    f->c[2 * i + 1] = (uint16_t)((p[1] >> 4) | (p[2] << 4));
  }
}

// round(2^d * x / q) mod 2^d. The division is a multiplication by
// ceil(2^35 / q), exact for every numerator below 2^23.
inline uint32_t s_compress(uint16_t x, int d) {
  uint32_t num = ((uint32_t)x << d) + Q / 2;
  uint32_t quot = (uint32_t)(((uint64_t)num * 10321340u) >> 35);
  return quot & ((1u << d) - 1);
}

// Little-endian bit packing of d-bit values.
void s_encode_compressed(uint8_t *out, const poly *f, int d) {
  uint32_t acc = 0;
  int bits = 0;
  for (int j = 0; j < N; j++) {
    acc |= s_compress(f->c[j], d) << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = (uint8_t)acc;
      acc >>= 8;
      bits -= 8;
    }
  }
}

// Message bit i becomes round(q / 2) = 1665 or 0.
void s_decode_message(poly *f, const uint8_t m[32]) {
  for (int j = 0; j < N; j++) {
    uint32_t bit = (m[j / 8] >> (j % 8)) & 1u;
    f->c[j] = (uint16_t)((0u - bit) & 1665u);
  }
}

// ---- the encryption of m under ek with coins r -------------------------------

struct encrypt_work {
  poly t[K];  // public key vector, NTT domain
  poly y[K];  // secret vector, NTT domain
  poly u;
  poly v;
  poly a;
  poly e;
};

void s_encrypt(uint8_t ct[1088], const uint8_t ek[1184], const uint8_t m[32], const uint8_t r[32],
               encrypt_work *w) {
  const uint8_t *rho = ek + EK_T_BYTES;
  uint8_t nonce = 0;
  for (int i = 0; i < K; i++)
    s_decode12(&w->t[i], ek + i * POLY_BYTES);
  for (int i = 0; i < K; i++) {
    s_sample_cbd2(&w->y[i], r, nonce++);
    s_ntt(&w->y[i]);
  }
  // u_i = NTT^-1(sum_j A[j][i] * y_j) + e1_i, where A[j][i] is sampled from
  // rho || i || j.
  for (int i = 0; i < K; i++) {
    memset(&w->u, 0, sizeof w->u);
    for (int j = 0; j < K; j++) {
      s_sample_ntt(&w->a, rho, (uint8_t)i, (uint8_t)j);
      s_mul_acc(&w->u, &w->a, &w->y[j]);
    }
    s_invntt(&w->u);
    s_sample_cbd2(&w->e, r, nonce++);
    s_poly_add(&w->u, &w->e);
    s_encode_compressed(ct + i * 32 * DU, &w->u, DU);
  }
  // v = NTT^-1(t . y) + e2 + Decompress_1(m)
  memset(&w->v, 0, sizeof w->v);
  for (int j = 0; j < K; j++)
    s_mul_acc(&w->v, &w->t[j], &w->y[j]);
  s_invntt(&w->v);
  s_sample_cbd2(&w->e, r, nonce++);
  s_poly_add(&w->v, &w->e);
  s_decode_message(&w->e, m);
  s_poly_add(&w->v, &w->e);
  s_encode_compressed(ct + CT_U_BYTES, &w->v, DV);
}

}  // namespace

int qm_mlkem768_check_ek(const uint8_t ek[1184]) {
  // Every 12-bit field must decode below q; the flag is collected without
  // branching, though the key is public anyway.
  uint32_t bad = 0;
  poly f;
  for (int i = 0; i < K; i++) {
    s_decode12(&f, ek + i * POLY_BYTES);
    for (int j = 0; j < N; j++)
      bad |= (((uint32_t)f.c[j] - Q) >> 31) ^ 1u;
  }
  return bad ? -1 : 0;
}

int qm_mlkem768_check_ek_n(const uint8_t *ek, size_t n) {
  if (ek == nullptr || n != QM_MLKEM768_EK_LEN)
    return -1;
  return qm_mlkem768_check_ek(ek);
}

int qm_mlkem768_encaps_derand(uint8_t ct[1088], uint8_t ss[32], const uint8_t ek[1184],
                              const uint8_t m[32]) {
  if (qm_mlkem768_check_ek(ek) != 0)
    return -1;
  // (K, r) = SHA3-512(m || SHA3-256(ek))
  uint8_t g_in[64];
  uint8_t kr[64];
  memcpy(g_in, m, 32);
  qm_sha3_256(ek, QM_MLKEM768_EK_LEN, g_in + 32);
  qm_sha3_512(g_in, sizeof g_in, kr);
  encrypt_work w;
  s_encrypt(ct, ek, m, kr + 32, &w);
  memcpy(ss, kr, 32);
  qm_wipe(&w, sizeof w);
  qm_wipe(g_in, sizeof g_in);
  qm_wipe(kr, sizeof kr);
  return 0;
}

int qm_mlkem768_encaps(uint8_t ct[1088], uint8_t ss[32], const uint8_t ek[1184]) {
  uint8_t m[32];
  int rc = -1;
  if (qm_random(m, sizeof m) == 0)
    rc = qm_mlkem768_encaps_derand(ct, ss, ek, m);
  qm_wipe(m, sizeof m);
  return rc;
}
