// The primitives the adapter takes from libsodium, with their secrets marked:
// X25519 (secret scalar), the chacha20-poly1305@openssh.com packet
// construction over qm_chacha20_djb and qm_poly1305 (secret keys and
// plaintext), and Ed25519 key derivation and signing (secret seed and key).
#include <cstring>

#include "crypto/adapter.h"
#include "crypto/secure.h"
#include "ct_check.h"

namespace {

void x25519() {
  uint8_t peer_secret[32], peer[32], mine[32], shared[32];
  ct_fill(peer_secret, 32, 31);
  qm_x25519_public(peer, peer_secret);  // the peer's value arrives in the clear
  ct_fill(mine, 32, 32);
  ct_secret(mine, 32);
  uint8_t pub[32];
  qm_x25519_public(pub, mine);
  ct_expect(ct_is_secret(pub, 32), "x25519 public value derives from the scalar");
  ct_public(pub, 32);  // sent to the peer
  qm_x25519(shared, mine, peer);
  ct_expect(ct_is_secret(shared, 32), "x25519 shared value derives from the scalar");
  // The exchange refuses an all-zero result (a low-order peer value); that is
  // a property of the public peer value, so the decision is public.
  const uint8_t zero[32] = {0};
  int32_t is_zero = qm_ct_eq(shared, zero, 32);
  ct_public(&is_zero, sizeof is_zero);
  ct_expect(is_zero == 0, "x25519 result");
  // A low-order point: libsodium's own refusal must not branch on the scalar.
  uint8_t low_order[32] = {0};
  qm_x25519(shared, mine, low_order);
  is_zero = qm_ct_eq(shared, zero, 32);
  ct_public(&is_zero, sizeof is_zero);
  ct_expect(is_zero == 1, "x25519 low-order result");
}

// Seals a packet of t bytes (4 length bytes first) and appends the 16-byte tag.
void chachapoly_seal(const uint8_t main_key[32], const uint8_t len_key[32], uint32_t seq,
                     uint8_t *pkt, size_t t) {
  uint8_t nonce[8] = {0}, pk[32], zero[32] = {0};
  nonce[4] = (uint8_t)(seq >> 24);
  nonce[5] = (uint8_t)(seq >> 16);
  nonce[6] = (uint8_t)(seq >> 8);
  nonce[7] = (uint8_t)seq;
  qm_chacha20_djb(pkt, pkt, 4, len_key, nonce, 0);
  qm_chacha20_djb(pkt + 4, pkt + 4, t - 4, main_key, nonce, 1);
  qm_chacha20_djb(pk, zero, 32, main_key, nonce, 0);
  qm_poly1305(pkt + t, pkt, t, pk);
  qm_wipe(pk, sizeof pk);
}

// 1 when the tag verifies; the packet is then decrypted in place.
int32_t chachapoly_open(const uint8_t main_key[32], const uint8_t len_key[32], uint32_t seq,
                        uint8_t *pkt, size_t t) {
  uint8_t nonce[8] = {0}, pk[32], zero[32] = {0}, mac[16], len[4];
  nonce[4] = (uint8_t)(seq >> 24);
  nonce[5] = (uint8_t)(seq >> 16);
  nonce[6] = (uint8_t)(seq >> 8);
  nonce[7] = (uint8_t)seq;
  qm_chacha20_djb(len, pkt, 4, len_key, nonce, 0);
  // The receiver sizes its read by the decrypted length: it is public by
  // nature (the sender's packet boundaries show on the wire).
  ct_public(len, sizeof len);
  ct_expect(((uint32_t)len[2] << 8 | len[3]) + 4 == t, "decrypted length");
  qm_chacha20_djb(pk, zero, 32, main_key, nonce, 0);
  qm_poly1305(mac, pkt, t, pk);
  qm_wipe(pk, sizeof pk);
  int32_t ok = qm_ct_eq(mac, pkt + t, 16);
  ct_public(&ok, sizeof ok);  // the packet is accepted or dropped, visibly
  if (ok) {
    qm_chacha20_djb(pkt, pkt, 4, len_key, nonce, 0);
    qm_chacha20_djb(pkt + 4, pkt + 4, t - 4, main_key, nonce, 1);
  }
  return ok;
}

void chachapoly() {
  uint8_t main_key[32], len_key[32];
  ct_fill(main_key, 32, 41);
  ct_fill(len_key, 32, 42);
  ct_secret(main_key, 32);
  ct_secret(len_key, 32);
  for (size_t body : {12, 60, 1000}) {
    uint8_t pkt[4 + 1000 + 16], copy[sizeof pkt];
    const size_t t = 4 + body;
    pkt[0] = 0;
    pkt[1] = 0;
    pkt[2] = (uint8_t)(body >> 8);
    pkt[3] = (uint8_t)body;
    ct_fill(pkt + 4, body, (uint32_t)body);
    ct_secret(pkt + 4, body);  // the plaintext
    chachapoly_seal(main_key, len_key, 3, pkt, t);
    ct_expect(ct_is_secret(pkt, 4) && ct_is_secret(pkt + t, 16), "ciphertext derives from keys");
    ct_public(pkt, t + 16);  // ciphertext and tag go on the wire
    memcpy(copy, pkt, t + 16);
    ct_expect(chachapoly_open(main_key, len_key, 3, pkt, t) == 1, "chacha20-poly1305 open");
    copy[t + 2] ^= 0x20;  // a changed tag is refused
    ct_expect(chachapoly_open(main_key, len_key, 3, copy, t) == 0, "changed tag refused");
  }
}

void ed25519() {
  uint8_t seed[32], sk[64], pk[32], sig[64];
  ct_fill(seed, 32, 51);
  ct_secret(seed, 32);
  qm_ed25519_key_pair(sk, pk, seed);
  ct_expect(ct_is_secret(pk, 32), "ed25519 public key derives from the seed");
  ct_public(pk, 32);       // the host key's public half
  ct_public(sk + 32, 32);  // its copy inside the secret key
  const uint8_t msg[] = "exchange hash stand-in";
  qm_ed25519_sign(sig, sk, msg, sizeof msg);
  ct_expect(ct_is_secret(sig, 64), "ed25519 signature derives from the key");
  ct_public(sig, 64);  // the signature goes on the wire
  ct_expect(qm_ed25519_check(sig, pk, msg, sizeof msg) == 0, "ed25519 signature verifies");
}

}  // namespace

int main() {
  ct_require_valgrind();
  x25519();
  chachapoly();
  ed25519();
  printf("ct adapter: done\n");
  return 0;
}
