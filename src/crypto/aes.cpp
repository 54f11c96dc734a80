// AES (FIPS 197, encryption only), CTR and GCM (SP 800-38D, 96-bit nonces):
// the modes, once for every implementation. The block steps go through the
// implementation chosen for this process (crypto/aes_impl.h): the portable
// constant-time code (aes_ct.cpp) or a processor's instructions.
#include "crypto/aes.h"

#include <cstring>

#include "crypto/adapter.h"
#include "crypto/aes_ct.h"
#include "crypto/aes_impl.h"
#include "crypto/bytes.h"
#include "crypto/ct.h"

// FIPS 197 S-box, kept as the reference the circuit is tested against; the
// cipher never reads it.
const uint8_t SBOX[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// ---- block cipher ----

void qm_aes_setkey(qm_aes_ctx *c, const uint8_t *key, int32_t bits) {
  // Other key sizes (never used by callers) get the portable schedule, which
  // every implementation then runs like any other.
  if (bits == 128 || bits == 256)
    qm_aes_impl_get()->setkey(c, key, bits);
  else
    aesct_setkey(c, key, bits);
}

void qm_aes_encrypt(const qm_aes_ctx *c, const uint8_t in[16], uint8_t out[16]) {
  qm_aes_impl_get()->encrypt(c, in, out);
}

// ---- counter mode ----

void qm_aesctr_init(qm_aesctr_ctx *c, const uint8_t *key, int32_t bits, const uint8_t iv[16]) {
  qm_aes_setkey(&c->aes, key, bits);
  memcpy(c->ctr_block, iv, 16);
  memset(c->ks, 0, 16);
  c->ks_pos = 16;
}

void qm_aesctr_xor(qm_aesctr_ctx *c, uint8_t *buf, uint64_t len) {
  // Finish the current key-stream block first, then whole blocks, then a tail
  // from one fresh block whose rest is kept for the next call.
  while (len > 0 && c->ks_pos < 16) {
    *buf++ ^= c->ks[c->ks_pos++];
    len--;
  }
  if (len >= 16) {
    qm_aes_impl_get()->ctr_blocks(&c->aes, c->ctr_block, buf, len / 16);
    buf += len & ~(uint64_t)15;
    len &= 15;
  }
  if (len > 0) {
    qm_aes_encrypt(&c->aes, c->ctr_block, c->ks);
    qm_increment_be(c->ctr_block, 16);
    c->ks_pos = 0;
    while (len > 0) {
      *buf++ ^= c->ks[c->ks_pos++];
      len--;
    }
  }
}

// ---- GCM ----

void qm_gcm_init(qm_gcm_ctx *c, const uint8_t *key, int32_t bits, const uint8_t *iv) {
  static const uint8_t zero[16] = {0};
  uint8_t h[16];
  qm_aes_setkey(&c->aes, key, bits);
  qm_aes_encrypt(&c->aes, zero, h);
  c->h_hi = qm_load64be(h);
  c->h_lo = qm_load64be(h + 8);
  memcpy(c->nonce, iv, 12);
  memset(c->hpow, 0, sizeof c->hpow);
  c->hpow[0][0] = c->h_hi;
  c->hpow[0][1] = c->h_lo;
  // H^i = (0 ^ H^(i-1)) * H: one GHASH block each, which reads H alone.
  for (int i = 1; i < 8; i++) {
    qm_store64be(h, c->hpow[i - 1][0]);
    qm_store64be(h + 8, c->hpow[i - 1][1]);
    uint64_t y_hi = 0, y_lo = 0;
    ghash_blocks(c, &y_hi, &y_lo, h, 16);
    c->hpow[i][0] = y_hi;
    c->hpow[i][1] = y_lo;
  }
  qm_crypto_wipe(h, sizeof h);
}

void ghash_blocks(const qm_gcm_ctx *c, uint64_t *y_hi, uint64_t *y_lo, const uint8_t *data,
                  uint64_t len) {
  qm_ghash_impl_get()->ghash(c, y_hi, y_lo, data, len);
}

void gcm_crypt(const qm_gcm_ctx *c, uint8_t *buf, uint64_t len) {
  qm_aes_impl_get()->gcm_crypt(&c->aes, c->nonce, 2, buf, len);  // 1 is reserved for the tag
}

// Counter block nonce || uint32(counter).
static void s_counter_block(const qm_gcm_ctx *c, uint32_t counter, uint8_t out[16]) {
  memcpy(out, c->nonce, 12);
  qm_store32be(out + 12, counter);
}

// The tag from the GHASH of the associated data and the ciphertext: the length
// block, then the encrypted first counter block.
static void s_tag_finish(const qm_gcm_ctx *c, uint64_t y_hi, uint64_t y_lo, uint64_t aadlen,
                         uint64_t ctlen, uint8_t out[16]) {
  uint8_t lens[16];
  qm_store64be(lens, aadlen * 8);
  qm_store64be(lens + 8, ctlen * 8);
  ghash_blocks(c, &y_hi, &y_lo, lens, 16);
  uint8_t cb[16], ek[16];
  s_counter_block(c, 1, cb);
  qm_aes_encrypt(&c->aes, cb, ek);
  qm_store64be(out, qm_load64be(ek) ^ y_hi);
  qm_store64be(out + 8, qm_load64be(ek + 8) ^ y_lo);
}

void gcm_tag(const qm_gcm_ctx *c, const uint8_t *aad, uint64_t aadlen, const uint8_t *ct,
             uint64_t ctlen, uint8_t out[16]) {
  uint64_t y_hi = 0, y_lo = 0;
  ghash_blocks(c, &y_hi, &y_lo, aad, aadlen);
  ghash_blocks(c, &y_hi, &y_lo, ct, ctlen);
  s_tag_finish(c, y_hi, y_lo, aadlen, ctlen, out);
}

// The invocation counter is nonce bytes 4..11; the first four bytes stay fixed.
static void s_advance_nonce(qm_gcm_ctx *c) {
  qm_increment_be(c->nonce + 4, 8);
}

void qm_gcm_seal(qm_gcm_ctx *c, const uint8_t *aad, uint64_t aadlen, uint8_t *buf, uint64_t len,
                 uint8_t tag[16]) {
  const qm_gcm_impl *g = qm_gcm_impl_get();
  if (g == nullptr) {
    gcm_crypt(c, buf, len);
    gcm_tag(c, aad, aadlen, buf, len, tag);
  } else {
    uint64_t y_hi = 0, y_lo = 0;
    ghash_blocks(c, &y_hi, &y_lo, aad, aadlen);
    g->crypt_hash(c, buf, len, 1, &y_hi, &y_lo);
    s_tag_finish(c, y_hi, y_lo, aadlen, len, tag);
  }
  s_advance_nonce(c);
}

int32_t qm_gcm_open(qm_gcm_ctx *c, const uint8_t *aad, uint64_t aadlen, uint8_t *buf, uint64_t len,
                    const uint8_t tag[16]) {
  uint8_t want[16];
  const qm_gcm_impl *g = qm_gcm_impl_get();
  if (g == nullptr) {
    gcm_tag(c, aad, aadlen, buf, len, want);
  } else {
    // One pass decrypts while it hashes; a forgery is encrypted back below,
    // so the caller still finds its ciphertext.
    uint64_t y_hi = 0, y_lo = 0;
    ghash_blocks(c, &y_hi, &y_lo, aad, aadlen);
    g->crypt_hash(c, buf, len, 0, &y_hi, &y_lo);
    s_tag_finish(c, y_hi, y_lo, aadlen, len, want);
  }
  // One 16-byte comparison: the time does not depend on where the tags differ.
  // Only its outcome, public by nature (the peer sees accept or reject), is branched on.
  uint32_t diff = 0;
  for (int i = 0; i < 16; i++)
    diff |= (uint8_t)(want[i] ^ tag[i]);
  uint32_t bad = (0u - diff) >> 31;
  qm_ct_declassify(&bad, sizeof bad);
  if (bad) {
    if (g != nullptr)
      gcm_crypt(c, buf, len);
    return -1;
  }
  if (g == nullptr)
    gcm_crypt(c, buf, len);
  s_advance_nonce(c);
  return 0;
}
