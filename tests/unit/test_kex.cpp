// Key exchange: name-lists, negotiation, the ephemeral exchange of every
// method against hostile values, the guess rules, strict mode, rekeys and
// key derivation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "buf/namelist.h"
#include "conn/dispatch.h"
#include "conn/kex.h"
#include "conn/ssh_proto.h"
#include "crypto/bn.h"
#include "crypto/mlkem.h"
#include "crypto/sntrup761.h"
#include "quelmo.h"
#include "testutil.h"
#include "transport_peer.h"

using tp::bytes;
using tp::kexinit_opts;
using tp::msg;

using tp::disc;
using tp::last_log;

// ------------------------------------------------------------ name-lists

TEST(NameList, ContainsMatchesWholeElementsOnly) {
  struct {
    const char *list, *name;
    int want;
  } cases[] = {
      {"a,b,c", "b", 1},  {"a,b,c", "c", 1},   {"abc", "ab", 0},
      {"ab,c", "abc", 0}, {"none", "none", 1}, {"zlib,none", "none", 1},
      {"", "none", 0},    {"x,,y", "y", 1},    {"nonex", "none", 0},
  };
  for (auto &t : cases)
    EXPECT_EQ(t.want, nl_contains((const uint8_t *)t.list, strlen(t.list), t.name))
        << t.list << " " << t.name;
}

TEST(NameList, PickFollowsClientOrder) {
  std::string a128(128, 'a'), a127(127, 'a');
  std::string both = a128 + "," + a127 + ",b";
  struct {
    std::string client, server;
    uint64_t size;
    const char *want;  // null: no match
  } cases[] = {
      {"b,a", "a,b", 128, "b"},
      {"x,y,a", "a,b", 128, "a"},
      {",,a", "a", 128, "a"},
      {"", "a", 128, nullptr},
      {"x,y", "a,b", 128, nullptr},
      {"a", "", 128, nullptr},
      // Names of 128 bytes or more are skipped, 127 bytes still fit.
      {a128 + ",b", both, 256, "b"},
      {a128 + "," + a127, both, 256, a127.c_str()},
      // The size of the output field bounds the names too.
      {"ssh-ed25519-cert-v01@openssh.com,ssh-ed25519",
       "ssh-ed25519-cert-v01@openssh.com,ssh-ed25519", 32, "ssh-ed25519"},
  };
  for (auto &t : cases) {
    char out[256] = "unchanged";
    int32_t r =
        nl_pick((const uint8_t *)t.client.data(), t.client.size(), t.server.c_str(), out, t.size);
    if (t.want) {
      EXPECT_EQ(0, r) << t.client;
      EXPECT_STREQ(t.want, out) << t.client;
    } else {
      EXPECT_EQ(-1, r) << t.client;
    }
  }
}

// ------------------------------------------------------------ derive

TEST(Derive, ExtendsWithTheHashOfTheMethod) {
  tp::install_host_key();
  conn *c = conn_new(-1, "x", nullptr);
  uint8_t k[20];
  for (int i = 0; i < 20; i++)
    k[i] = (uint8_t)(0x90 + i);
  wb_mpint(&c->shared_k, k, sizeof k);
  for (int i = 0; i < 64; i++)
    c->exch_hash[i] = (uint8_t)i, c->session_id[i] = (uint8_t)(255 - i);
  bytes kh = tp::to_bytes(c->shared_k);

  for (int alg : {KEX_CURVE25519, KEX_DH_GROUP16}) {
    int32_t h = alg == KEX_DH_GROUP16 ? 1 : 0;
    uint64_t hl = qm_hash_len(h);
    c->kex_alg = alg;
    c->exch_hash_len = c->session_id_len = hl;
    // K1 = HASH(K || H || letter || session_id), K2 = HASH(K || H || K1).
    uint8_t k1[64], k2[64];
    qm_hash_ctx x;
    qm_hash_init(&x, h);
    qm_hash_update(&x, kh.data(), kh.size());
    qm_hash_update(&x, c->exch_hash, hl);
    qm_hash_update(&x, "C", 1);
    qm_hash_update(&x, c->session_id, hl);
    qm_hash_final(&x, k1);
    qm_hash_init(&x, h);
    qm_hash_update(&x, kh.data(), kh.size());
    qm_hash_update(&x, c->exch_hash, hl);
    qm_hash_update(&x, k1, hl);
    qm_hash_final(&x, k2);
    bytes want(k1, k1 + hl);
    if (hl == 32)
      want.insert(want.end(), k2, k2 + 32);

    uint8_t out[64], out16[16];
    derive(c, 'C', out, 64);
    EXPECT_EQ(tu::hex(want), tu::hex(out, 64)) << "alg " << alg;
    derive(c, 'C', out16, 16);
    EXPECT_EQ(tu::hex(k1, 16), tu::hex(out16, 16));
  }
  conn_free(c);
}

// ------------------------------------------------------------ negotiation

struct nego_case {
  const char *what;
  kexinit_opts o;
  int rsa;
  int kex_alg;  // 0: refused
  const char *hostkey;
  int cipher0, cipher1, mac0, mac1;
  int reason;
  const char *text;
};

static kexinit_opts with(void (*f)(kexinit_opts &)) {
  kexinit_opts o;
  f(o);
  return o;
}

TEST(Negotiation, PicksOrRefusesAsTheClientListsSay) {
  std::string nl4096(4096 - strlen(",curve25519-sha256"), 'z');
  nl4096 += ",curve25519-sha256";
  static std::string s_nl4096 = nl4096;
  std::vector<nego_case> cases = {
      {"libssh name", with([](kexinit_opts &o) { o.kex = "curve25519-sha256@libssh.org"; }), 0, 1,
       "ssh-ed25519", 1, 1, 0, 0, 0, nullptr},
      {"client order decides",
       with([](kexinit_opts &o) { o.kex = "diffie-hellman-group14-sha256,curve25519-sha256"; }), 0,
       2, "ssh-ed25519", 1, 1, 0, 0, 0, nullptr},
      {"group16", with([](kexinit_opts &o) { o.kex = "diffie-hellman-group16-sha512"; }), 0, 3,
       "ssh-ed25519", 1, 1, 0, 0, 0, nullptr},
      {"hybrid", with([](kexinit_opts &o) { o.kex = "mlkem768x25519-sha256,curve25519-sha256"; }),
       0, 4, "ssh-ed25519", 1, 1, 0, 0, 0, nullptr},
      {"sntrup standard name",
       with([](kexinit_opts &o) { o.kex = "sntrup761x25519-sha512,curve25519-sha256"; }), 0, 5,
       "ssh-ed25519", 1, 1, 0, 0, 0, nullptr},
      {"sntrup openssh name", with([](kexinit_opts &o) {
         o.kex = "sntrup761x25519-sha512@openssh.com,sntrup761x25519-sha512";
       }),
       0, 6, "ssh-ed25519", 1, 1, 0, 0, 0, nullptr},
      {"markers only",
       with([](kexinit_opts &o) { o.kex = "kex-strict-c-v00@openssh.com,ext-info-c"; }), 0, 0,
       nullptr, 0, 0, 0, 0, SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "no common kex algorithm"},
      {"rsa without rsa key", with([](kexinit_opts &o) { o.hostkey = "rsa-sha2-256"; }), 0, 0,
       nullptr, 0, 0, 0, 0, SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "no common host key algorithm"},
      {"rsa with rsa key", with([](kexinit_opts &o) { o.hostkey = "rsa-sha2-256"; }), 1, 1,
       "rsa-sha2-256", 1, 1, 0, 0, 0, nullptr},
      {"ssh-rsa never", with([](kexinit_opts &o) { o.hostkey = "ssh-rsa"; }), 1, 0, nullptr, 0, 0,
       0, 0, SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "no common host key algorithm"},
      {"long host key name skipped",
       with([](kexinit_opts &o) { o.hostkey = "ssh-ed25519-cert-v01@openssh.com,ssh-ed25519"; }), 0,
       1, "ssh-ed25519", 1, 1, 0, 0, 0, nullptr},
      {"ctr one way, gcm the other", with([](kexinit_opts &o) {
         o.cipher_cs = "aes128-ctr";
         o.cipher_sc = "aes256-gcm@openssh.com";
         o.mac_cs = "hmac-sha2-256-etm@openssh.com";
         o.mac_sc = "nothing-known";
       }),
       0, 1, "ssh-ed25519", 4, 3, 2, 0, 0, nullptr},
      {"aead ignores macs", with([](kexinit_opts &o) {
         o.cipher_cs = "aes128-gcm@openssh.com";
         o.mac_cs = o.mac_sc = "hmac-md5";
       }),
       0, 1, "ssh-ed25519", 2, 1, 0, 0, 0, nullptr},
      {"ctr plain mac", with([](kexinit_opts &o) { o.cipher_cs = o.cipher_sc = "aes256-ctr"; }), 0,
       1, "ssh-ed25519", 5, 5, 1, 1, 0, nullptr},
      {"no cipher", with([](kexinit_opts &o) { o.cipher_sc = "3des-cbc"; }), 0, 0, nullptr, 0, 0, 0,
       0, SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "no common cipher"},
      {"no mac", with([](kexinit_opts &o) {
         o.cipher_cs = "aes128-ctr";
         o.mac_cs = "hmac-sha1";
       }),
       0, 0, nullptr, 0, 0, 0, 0, SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "no common MAC"},
      {"zlib only", with([](kexinit_opts &o) { o.comp_sc = "zlib"; }), 0, 0, nullptr, 0, 0, 0, 0,
       SSH_DISCONNECT_KEY_EXCHANGE_FAILED, "no common compression (only none)"},
      {"zlib then none", with([](kexinit_opts &o) { o.comp_cs = o.comp_sc = "zlib,none"; }), 0, 1,
       "ssh-ed25519", 1, 1, 0, 0, 0, nullptr},
      {"4096-byte list", with([](kexinit_opts &o) { o.kex = s_nl4096; }), 0, 1, "ssh-ed25519", 1, 1,
       0, 0, 0, nullptr},
      {"4097-byte list", with([](kexinit_opts &o) { o.lang_cs = std::string(4097, 'x'); }), 0, 0,
       nullptr, 0, 0, 0, 0, SSH_DISCONNECT_PROTOCOL_ERROR, "bad KEXINIT"},
      {"128-byte name skipped",
       with([](kexinit_opts &o) { o.kex = std::string(128, 'k') + ",curve25519-sha256"; }), 0, 1,
       "ssh-ed25519", 1, 1, 0, 0, 0, nullptr},
  };
  for (auto &t : cases) {
    G.has_rsa = t.rsa;
    tp::peer p;
    p.hello();
    p.send_kexinit(t.o);
    G.has_rsa = 0;
    if (t.kex_alg) {
      EXPECT_FALSE(p.srv->closed) << t.what << ": " << p.srv->close_reason;
      EXPECT_EQ(t.kex_alg, p.srv->kex_alg) << t.what;
      EXPECT_STREQ(t.hostkey, p.srv->hostkey_alg) << t.what;
      EXPECT_EQ(t.cipher0, p.srv->cipher[0]) << t.what;
      EXPECT_EQ(t.cipher1, p.srv->cipher[1]) << t.what;
      EXPECT_EQ(t.mac0, p.srv->mac[0]) << t.what;
      EXPECT_EQ(t.mac1, p.srv->mac[1]) << t.what;
    } else {
      uint32_t reason = 0;
      std::string text;
      ASSERT_TRUE(p.last_disconnect(&reason, &text)) << t.what;
      EXPECT_EQ((uint32_t)t.reason, reason) << t.what;
      EXPECT_EQ(t.text, text) << t.what;
      EXPECT_TRUE(p.srv->closed);
    }
  }
}

TEST(Negotiation, TruncatedKexinitIsRefused) {
  tp::peer p;
  p.hello();
  bytes k = tp::kexinit_payload(kexinit_opts());
  k.resize(k.size() - 3);  // the reserved uint32 is cut short
  p.send(k);
  uint32_t reason = 0;
  std::string text;
  ASSERT_TRUE(p.last_disconnect(&reason, &text));
  EXPECT_EQ(SSH_DISCONNECT_PROTOCOL_ERROR, reason);
  EXPECT_EQ("bad KEXINIT", text);
}

TEST(Negotiation, ServerKexinitCarriesTheListsAndTheStrictMarker) {
  G.has_rsa = 1;
  tp::peer p;
  p.hello();
  G.has_rsa = 0;
  rbuf r;
  rb_init(&r, p.i_s.data() + 17, p.i_s.size() - 17);
  std::vector<std::string> lists;
  for (int i = 0; i < 10; i++) {
    uint64_t n = 0;
    const uint8_t *s = rb_str(&r, &n);
    lists.emplace_back((const char *)s, n);
  }
  EXPECT_EQ(0, rb_u8(&r));
  EXPECT_EQ(0u, rb_u32(&r));
  EXPECT_EQ(0u, rb_left(&r));
  EXPECT_EQ(
      "mlkem768x25519-sha256,sntrup761x25519-sha512,sntrup761x25519-sha512@openssh.com,"
      "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group16-sha512,"
      "diffie-hellman-group14-sha256,kex-strict-s-v00@openssh.com",
      lists[0]);
  EXPECT_EQ("ssh-ed25519,rsa-sha2-512,rsa-sha2-256", lists[1]);
  EXPECT_EQ(
      "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,"
      "aes128-ctr",
      lists[2]);
  EXPECT_EQ(lists[2], lists[3]);
  EXPECT_EQ("hmac-sha2-256-etm@openssh.com,hmac-sha2-256", lists[4]);
  EXPECT_EQ("none", lists[7]);
  EXPECT_EQ("", lists[9]);
  EXPECT_EQ(tp::to_bytes(p.srv->own_kexinit), p.i_s);
}

// ------------------------------------------------------------ full exchange

TEST(Exchange, Curve25519CompletesWithSignedHashAndExtInfo) {
  tp::peer p;
  p.handshake();
  ASSERT_FALSE(p.srv->closed) << p.srv->close_reason;
  EXPECT_EQ(1u, p.srv->kex_count);
  EXPECT_EQ(1, p.srv->strict);
  EXPECT_EQ(0, memcmp(p.srv->session_id, p.cli->session_id, 32));
  EXPECT_EQ(
      "kex 1 done 192.0.2.10: kex=curve25519-sha256 hostkey=ssh-ed25519 cipher=1/1 mac=0/0 "
      "strict=1",
      last_log());
  // EXT_INFO is the first packet under the new keys, numbered 0.
  EXPECT_EQ(1u, p.read_protected());
  EXPECT_FALSE(p.cli->closed) << p.cli->close_reason;
}

TEST(Exchange, LibsshNameIsLoggedAsCurve25519) {
  kexinit_opts o;
  o.kex = "curve25519-sha256@libssh.org";
  tp::peer p;
  p.handshake(o);
  EXPECT_EQ(
      "kex 1 done 192.0.2.10: kex=curve25519-sha256 hostkey=ssh-ed25519 cipher=1/1 mac=0/0 "
      "strict=0",
      last_log());
  // No ext-info-c: nothing follows NEWKEYS.
  EXPECT_EQ(0u, p.read_protected());
}

// The completion line names each method by its short log name; both
// curve25519 names read as one method, sntrup761's two names stay apart.
TEST(Exchange, CompletionLineNamesTheMethod) {
  struct {
    int kex_alg;
    const char *name;
  } cases[] = {
      {KEX_CURVE25519, "curve25519-sha256"},
      {KEX_DH_GROUP14, "dh-group14-sha256"},
      {KEX_DH_GROUP16, "dh-group16-sha512"},
      {KEX_MLKEM768_X25519, "mlkem768x25519-sha256"},
      {KEX_SNTRUP761_X25519, "sntrup761x25519-sha512"},
      {KEX_SNTRUP761_X25519_OPENSSH, "sntrup761x25519-sha512@openssh.com"},
  };
  for (auto &t : cases) {
    tp::peer p;
    p.hello();
    p.srv->kex_alg = t.kex_alg;
    snprintf(p.srv->hostkey_alg, sizeof p.srv->hostkey_alg, "%s", "rsa-sha2-512");
    p.srv->cipher[0] = CIPHER_AES128_CTR;
    p.srv->cipher[1] = CIPHER_AES256_GCM;
    p.srv->mac[0] = MAC_HMAC256_ETM;
    kex_done(p.srv);
    EXPECT_EQ(std::string("kex 1 done 192.0.2.10: kex=") + t.name +
                  " hostkey=rsa-sha2-512 cipher=4/3 mac=2/0 strict=0",
              last_log());
  }
}

TEST(Exchange, Curve25519BadValuesAreRefused) {
  struct {
    const char *what;
    bytes body;
    const char *text;
  } cases[] = {
      {"31 bytes", msg(SSH_MSG_KEX_ECDH_INIT).str(bytes(31, 9)).get(), "bad curve25519 public key"},
      {"33 bytes", msg(SSH_MSG_KEX_ECDH_INIT).str(bytes(33, 9)).get(), "bad curve25519 public key"},
      {"extra byte", msg(SSH_MSG_KEX_ECDH_INIT).str(bytes(32, 9)).u8(0).get(),
       "bad curve25519 public key"},
      {"missing", msg(SSH_MSG_KEX_ECDH_INIT).get(), "bad curve25519 public key"},
      {"zero point", msg(SSH_MSG_KEX_ECDH_INIT).str(bytes(32, 0)).get(),
       "curve25519 shared secret is zero"},
  };
  for (auto &t : cases) {
    tp::peer p;
    p.hello();
    p.send_kexinit(kexinit_opts());
    p.send(t.body);
    EXPECT_TRUE(p.srv->closed) << t.what;
    EXPECT_EQ(disc(SSH_DISCONNECT_KEY_EXCHANGE_FAILED, t.text), last_log()) << t.what;
  }
}

TEST(Exchange, OutOfOrderKexMessagesAreRefused) {
  {  // message 30 before the client's KEXINIT
    tp::peer p;
    p.hello();
    p.send(msg(SSH_MSG_KEX_ECDH_INIT).str(bytes(32, 9)).get());
    EXPECT_EQ(disc(SSH_DISCONNECT_PROTOCOL_ERROR, "unexpected KEX_ECDH_INIT"), last_log());
  }
  {  // a second message 30
    tp::peer p;
    p.hello();
    p.send_kexinit(kexinit_opts());
    p.send(p.ecdh_init());
    ASSERT_FALSE(p.srv->closed);
    p.send(p.ecdh_init());
    EXPECT_EQ(disc(SSH_DISCONNECT_PROTOCOL_ERROR, "unexpected KEX_ECDH_INIT"), last_log());
  }
  {  // NEWKEYS before message 30
    tp::peer p;
    p.hello();
    p.send_kexinit(kexinit_opts());
    p.send(bytes{SSH_MSG_NEWKEYS});
    EXPECT_EQ(disc(SSH_DISCONNECT_PROTOCOL_ERROR, "unexpected NEWKEYS"), last_log());
  }
  {  // message 31 from the client
    tp::peer p;
    p.hello();
    p.send_kexinit(kexinit_opts());
    p.send(msg(SSH_MSG_KEX_ECDH_REPLY).get());
    EXPECT_EQ(disc(SSH_DISCONNECT_PROTOCOL_ERROR, "unexpected KEX message"), last_log());
  }
  {  // a second KEXINIT, and a malformed one
    for (bool malformed : {false, true}) {
      tp::peer p;
      p.hello();
      p.send_kexinit(kexinit_opts());
      p.send(malformed ? msg(SSH_MSG_KEXINIT).u8(1).get() : tp::kexinit_payload(kexinit_opts()));
      EXPECT_EQ(
          disc(SSH_DISCONNECT_PROTOCOL_ERROR, malformed ? "bad KEXINIT" : "duplicate KEXINIT"),
          last_log());
    }
  }
}

// ------------------------------------------------------------ Diffie-Hellman

// The RFC 3526 primes, 2048-bit group 14 and 4096-bit group 16, as the RFC
// prints them (p = 2^2048 - 2^1984 - 1 + 2^64 * ([2^1918 pi] + 124476) and
// p = 2^4096 - 2^4032 - 1 + 2^64 * ([2^3966 pi] + 240904)); kept apart from
// the server's copies so that a wrong digit there shows.
static const char RFC3526_GROUP14[] =
    "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 "
    "29024E08 8A67CC74 020BBEA6 3B139B22 514A0879 8E3404DD "
    "EF9519B3 CD3A431B 302B0A6D F25F1437 4FE1356D 6D51C245 "
    "E485B576 625E7EC6 F44C42E9 A637ED6B 0BFF5CB6 F406B7ED "
    "EE386BFB 5A899FA5 AE9F2411 7C4B1FE6 49286651 ECE45B3D "
    "C2007CB8 A163BF05 98DA4836 1C55D39A 69163FA8 FD24CF5F "
    "83655D23 DCA3AD96 1C62F356 208552BB 9ED52907 7096966D "
    "670C354E 4ABC9804 F1746C08 CA18217C 32905E46 2E36CE3B "
    "E39E772C 180E8603 9B2783A2 EC07A28F B5C55DF0 6F4C52C9 "
    "DE2BCBF6 95581718 3995497C EA956AE5 15D22618 98FA0510 "
    "15728E5A 8AACAA68 FFFFFFFF FFFFFFFF ";
static const char RFC3526_GROUP16[] =
    "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 "
    "29024E08 8A67CC74 020BBEA6 3B139B22 514A0879 8E3404DD "
    "EF9519B3 CD3A431B 302B0A6D F25F1437 4FE1356D 6D51C245 "
    "E485B576 625E7EC6 F44C42E9 A637ED6B 0BFF5CB6 F406B7ED "
    "EE386BFB 5A899FA5 AE9F2411 7C4B1FE6 49286651 ECE45B3D "
    "C2007CB8 A163BF05 98DA4836 1C55D39A 69163FA8 FD24CF5F "
    "83655D23 DCA3AD96 1C62F356 208552BB 9ED52907 7096966D "
    "670C354E 4ABC9804 F1746C08 CA18217C 32905E46 2E36CE3B "
    "E39E772C 180E8603 9B2783A2 EC07A28F B5C55DF0 6F4C52C9 "
    "DE2BCBF6 95581718 3995497C EA956AE5 15D22618 98FA0510 "
    "15728E5A 8AAAC42D AD33170D 04507A33 A85521AB DF1CBA64 "
    "ECFB8504 58DBEF0A 8AEA7157 5D060C7D B3970F85 A6E1E4C7 "
    "ABF5AE8C DB0933D7 1E8C94E0 4A25619D CEE3D226 1AD2EE6B "
    "F12FFA06 D98A0864 D8760273 3EC86A64 521F2B18 177B200C "
    "BBE11757 7A615D6C 770988C0 BAD946E2 08E24FA0 74E5AB31 "
    "43DB5BFC E0FD108E 4B82D120 A9210801 1A723C12 A787E6D7 "
    "88719A10 BDBA5B26 99C32718 6AF4E23C 1A946834 B6150BDA "
    "2583E9CA 2AD44CE8 DBBBC2DB 04DE8EF9 2E8EFC14 1FBECAA6 "
    "287C5947 4E6BC05D 99B2964F A090C3A2 233BA186 515BE7ED "
    "1F612970 CEE2D7AF B81BDD76 2170481C D0069127 D5B05AA9 "
    "93B4EA98 8D8FDDC1 86FFB7DC 90A6C08F 4DF435C9 34063199 "
    "FFFFFFFF FFFFFFFF ";

static bytes prime_bytes(int group) {
  std::string hex;
  for (const char *s = group == 14 ? RFC3526_GROUP14 : RFC3526_GROUP16; *s; s++)
    if (*s != ' ')
      hex += *s;
  return tu::unhex(hex);
}

TEST(Exchange, DhPrimesAreTheRfc3526Groups) {
  bytes p14 = prime_bytes(14), p16 = prime_bytes(16);
  ASSERT_EQ(256u, p14.size());
  ASSERT_EQ(512u, p16.size());
  EXPECT_EQ(tu::hex(p14), tu::hex(tu::unhex(GROUP14_HEX)));
  EXPECT_EQ(tu::hex(p16), tu::hex(tu::unhex(GROUP16_HEX)));
}

static bytes minus(bytes v, uint8_t d) {
  // v - d for a small d, big-endian; v is large enough.
  int i = (int)v.size() - 1;
  int borrow = d;
  while (borrow && i >= 0) {
    int x = v[i] - borrow;
    borrow = x < 0 ? 1 : 0;
    v[i] = (uint8_t)(x + (x < 0 ? 256 : 0));
    i--;
  }
  return v;
}

TEST(Exchange, DhPublicValueRange) {
  for (int group : {14, 16}) {
    bytes p = prime_bytes(group);
    bytes too_long(p.size() + 1, 0x11);
    struct {
      const char *what;
      bytes body;
      const char *text;  // null: accepted
    } cases[] = {
        {"e = 0", msg(SSH_MSG_KEXDH_INIT).mpint(bytes{}).get(), "DH public value out of range"},
        {"e = 1", msg(SSH_MSG_KEXDH_INIT).mpint(bytes{1}).get(), "DH public value out of range"},
        {"e = p - 1", msg(SSH_MSG_KEXDH_INIT).mpint(minus(p, 1)).get(),
         "DH public value out of range"},
        {"e = p", msg(SSH_MSG_KEXDH_INIT).mpint(p).get(), "DH public value out of range"},
        {"e too long", msg(SSH_MSG_KEXDH_INIT).mpint(too_long).get(), "bad DH public value"},
        {"negative e", msg(SSH_MSG_KEXDH_INIT).u32(1).u8(0x80).get(), "bad DH public value"},
        {"extra byte", msg(SSH_MSG_KEXDH_INIT).mpint(bytes{2}).u8(0).get(), "bad DH public value"},
        {"missing e", msg(SSH_MSG_KEXDH_INIT).get(), "bad DH public value"},
        {"e = 2", msg(SSH_MSG_KEXDH_INIT).mpint(bytes{2}).get(), nullptr},
        {"e = p - 2", msg(SSH_MSG_KEXDH_INIT).mpint(minus(p, 2)).get(), nullptr},
    };
    for (auto &t : cases) {
      kexinit_opts o;
      o.kex = group == 14 ? "diffie-hellman-group14-sha256" : "diffie-hellman-group16-sha512";
      tp::peer pe;
      pe.hello();
      pe.send_kexinit(o);
      pe.send(t.body);
      if (t.text) {
        EXPECT_EQ(disc(SSH_DISCONNECT_KEY_EXCHANGE_FAILED, t.text), last_log())
            << group << " " << t.what;
      } else {
        EXPECT_FALSE(pe.srv->closed) << group << " " << t.what << ": " << pe.srv->close_reason;
        EXPECT_EQ(1, pe.srv->reply_sent);
      }
    }
  }
}

// With e = 2 = g^1 the shared secret equals the server's f, so the client
// side can check the signed exchange hash without its own exponentiation.
TEST(Exchange, DhHashIsSignedWithTheMethodsHash) {
  for (int group : {14, 16}) {
    kexinit_opts o;
    o.kex = group == 14 ? "diffie-hellman-group14-sha256" : "diffie-hellman-group16-sha512";
    tp::peer p;
    p.hello();
    p.send_kexinit(o);
    // e = 2 with superfluous zeros
    p.send(msg(SSH_MSG_KEXDH_INIT).raw(bytes{0, 0, 0, 3, 0, 0, 2}).get());
    tp::plain_pkt r;
    ASSERT_TRUE(p.next_plain(&r));
    ASSERT_EQ(SSH_MSG_KEXDH_REPLY, r.payload[0]);
    rbuf rb;
    rb_init(&rb, r.payload.data() + 1, r.payload.size() - 1);
    uint64_t n = 0;
    const uint8_t *ks = rb_str(&rb, &n);
    bytes k_s(ks, ks + n);
    const uint8_t *f = rb_mpint(&rb, &n);
    bytes fb(f, f + n);
    const uint8_t *sg = rb_str(&rb, &n);
    bytes sig(sg, sg + n);
    ASSERT_FALSE(rb.failed);
    EXPECT_LE(fb.size(), prime_bytes(group).size());

    msg h;
    h.str(std::string(tp::kPeerVersion))
        .str(std::string("SSH-2.0-quelmo_1.0"))
        .str(p.i_c)
        .str(p.i_s)
        .str(k_s);
    h.mpint(bytes{2}).mpint(fb).mpint(fb);
    int32_t alg = group == 16 ? 1 : 0;
    uint8_t hash[64];
    qm_hash_ctx x;
    qm_hash_init(&x, alg);
    qm_hash_update(&x, h.b.data(), h.b.size());
    qm_hash_final(&x, hash);
    ASSERT_EQ(4u + 11 + 4 + 64, sig.size());
    EXPECT_EQ(0, qm_ed25519_check(sig.data() + 19, G.host_ed25519.ed_pub, hash, qm_hash_len(alg)))
        << group;
    EXPECT_EQ(qm_hash_len(alg), p.srv->exch_hash_len);
  }
}

// ------------------------------------------------------------ hybrid

TEST(Exchange, HybridValuesAreRefused) {
  bytes ek(QM_MLKEM768_EK_LEN, 0);  // all coefficients zero: passes the key check
  bytes bad_ek = ek;
  bad_ek[0] = 0xff;
  bad_ek[1] = 0x0f;  // first coefficient 0xfff >= q
  bytes x_pub(32, 9);
  auto value = [](const bytes &a, const bytes &b) {
    bytes v = a;
    v.insert(v.end(), b.begin(), b.end());
    return v;
  };
  struct {
    const char *what;
    bytes body;
    const char *text;  // null: accepted
  } cases[] = {
      {"1215 bytes", msg(SSH_MSG_KEX_ECDH_INIT).str(bytes(1215, 0)).get(),
       "bad mlkem768x25519 public key"},
      {"1217 bytes", msg(SSH_MSG_KEX_ECDH_INIT).str(bytes(1217, 0)).get(),
       "bad mlkem768x25519 public key"},
      {"extra byte", msg(SSH_MSG_KEX_ECDH_INIT).str(value(ek, x_pub)).u8(0).get(),
       "bad mlkem768x25519 public key"},
      {"coefficient not below q", msg(SSH_MSG_KEX_ECDH_INIT).str(value(bad_ek, x_pub)).get(),
       "bad ML-KEM-768 encapsulation key"},
      {"zero x25519 point", msg(SSH_MSG_KEX_ECDH_INIT).str(value(ek, bytes(32, 0))).get(),
       "curve25519 shared secret is zero"},
      {"good value", msg(SSH_MSG_KEX_ECDH_INIT).str(value(ek, x_pub)).get(), nullptr},
  };
  for (auto &t : cases) {
    kexinit_opts o;
    o.kex = "mlkem768x25519-sha256";
    tp::peer p;
    p.hello();
    p.send_kexinit(o);
    p.send(t.body);
    if (t.text) {
      EXPECT_EQ(disc(SSH_DISCONNECT_KEY_EXCHANGE_FAILED, t.text), last_log()) << t.what;
      continue;
    }
    ASSERT_FALSE(p.srv->closed) << p.srv->close_reason;
    tp::plain_pkt r;
    ASSERT_TRUE(p.next_plain(&r));
    rbuf rb;
    rb_init(&rb, r.payload.data() + 1, r.payload.size() - 1);
    uint64_t n = 0;
    rb_str(&rb, &n);
    rb_str(&rb, &n);
    EXPECT_EQ((uint64_t)QM_MLKEM768_CT_LEN + 32, n);
    // The hybrid secret is a 32-byte string, not an mpint.
    EXPECT_EQ(36u, p.srv->shared_k.len);
    EXPECT_EQ(32u, get_u32be(p.srv->shared_k.data));
  }
}

// Q_C is the 1,158-byte NTRU Prime key followed by the X25519 value; any
// key bytes decode, so only the lengths and the X25519 value can be refused.
TEST(Exchange, SntrupValuesAreRefused) {
  bytes pk(QM_SNTRUP761_PK_LEN, 0x5a);
  bytes x_pub(32, 9);
  auto value = [](const bytes &a, const bytes &b) {
    bytes v = a;
    v.insert(v.end(), b.begin(), b.end());
    return v;
  };
  const char *bad = "bad sntrup761x25519 public key";
  struct {
    const char *what;
    bytes body;
    const char *text;  // null: accepted
  } cases[] = {
      {"1189 bytes", msg(SSH_MSG_KEX_ECDH_INIT).str(bytes(1189, 0x5a)).get(), bad},
      {"1191 bytes", msg(SSH_MSG_KEX_ECDH_INIT).str(bytes(1191, 0x5a)).get(), bad},
      {"trailing byte", msg(SSH_MSG_KEX_ECDH_INIT).str(value(pk, x_pub)).u8(0).get(), bad},
      {"trailing string", msg(SSH_MSG_KEX_ECDH_INIT).str(value(pk, x_pub)).str(bytes(4, 1)).get(),
       bad},
      {"missing", msg(SSH_MSG_KEX_ECDH_INIT).get(), bad},
      {"zero x25519 point", msg(SSH_MSG_KEX_ECDH_INIT).str(value(pk, bytes(32, 0))).get(),
       "curve25519 shared secret is zero"},
      {"good value", msg(SSH_MSG_KEX_ECDH_INIT).str(value(pk, x_pub)).get(), nullptr},
  };
  for (const char *name : {"sntrup761x25519-sha512", "sntrup761x25519-sha512@openssh.com"}) {
    for (auto &t : cases) {
      kexinit_opts o;
      o.kex = name;
      tp::peer p;
      p.hello();
      p.send_kexinit(o);
      p.send(t.body);
      if (t.text) {
        EXPECT_EQ(disc(SSH_DISCONNECT_KEY_EXCHANGE_FAILED, t.text), last_log())
            << name << " " << t.what;
        continue;
      }
      ASSERT_FALSE(p.srv->closed) << p.srv->close_reason;
      tp::plain_pkt r;
      ASSERT_TRUE(p.next_plain(&r));
      ASSERT_EQ(SSH_MSG_KEX_ECDH_REPLY, r.payload[0]);
      rbuf rb;
      rb_init(&rb, r.payload.data() + 1, r.payload.size() - 1);
      uint64_t n = 0;
      rb_str(&rb, &n);
      rb_str(&rb, &n);
      EXPECT_EQ((uint64_t)QM_SNTRUP761_CT_LEN + 32, n);
      // K = SHA-512(...) as a 64-byte string; the exchange hash is SHA-512 too.
      EXPECT_EQ(68u, p.srv->shared_k.len);
      EXPECT_EQ(64u, get_u32be(p.srv->shared_k.data));
      EXPECT_EQ(64u, p.srv->exch_hash_len);
    }
  }
}

// ------------------------------------------------------------ guesses

// The first element of name-list i (0 key exchange, 1 host keys) of a
// KEXINIT payload.
static std::string first_name(const bytes &kexinit, int i) {
  rbuf r;
  rb_init(&r, kexinit.data() + 17, kexinit.size() - 17);
  uint64_t n = 0;
  const uint8_t *s = nullptr;
  for (int k = 0; k <= i; k++)
    s = rb_str(&r, &n);
  std::string list((const char *)s, n);
  return list.substr(0, list.find(','));
}

// A first exchange message the server accepts for the method, or an empty
// one for a method this peer cannot start.
static bytes init_for(tp::peer &p, const std::string &method) {
  if (method.rfind("curve25519-sha256", 0) == 0)
    return p.ecdh_init();
  if (method == "mlkem768x25519-sha256") {
    bytes v(QM_MLKEM768_EK_LEN, 0);  // all coefficients zero: passes the key check
    bytes x = p.ecdh_init();
    v.insert(v.end(), x.end() - 32, x.end());
    return msg(SSH_MSG_KEX_ECDH_INIT).str(v).get();
  }
  return bytes();
}

// A client guesses right only when its first method and first host-key
// algorithm are the server's first ones; a method merely negotiated from
// further down is a wrong guess, and the client sends its init again.
TEST(Guess, WrongGuessDropsOneKexMessage) {
  tp::peer probe;
  probe.hello();
  const std::string kex1 = first_name(probe.i_s, 0), hk1 = first_name(probe.i_s, 1);
  ASSERT_NE("curve25519-sha256", kex1) << "the second case needs curve25519 below the first";
  ASSERT_FALSE(init_for(probe, kex1).empty()) << "this peer cannot start " << kex1;
  struct {
    const char *what;
    std::string kex, hostkey;
    bool skip;
  } cases[] = {
      {"right guess", kex1 + ",curve25519-sha256", hk1 + ",rsa-sha2-256", false},
      {"negotiated method not the server's first", "curve25519-sha256," + kex1, hk1, true},
      {"unknown method first", "sntrup4591761x25519-sha512@tinyssh.org," + kex1, hk1, true},
      {"other host key first", kex1, "ecdsa-sha2-nistp256," + hk1, true},
  };
  for (auto &t : cases) {
    kexinit_opts o;
    o.kex = t.kex;
    o.hostkey = t.hostkey;
    o.follows = true;
    tp::peer p;
    p.hello();
    p.send_kexinit(o);
    ASSERT_FALSE(p.srv->closed) << t.what << ": " << p.srv->close_reason;
    EXPECT_EQ(t.skip ? 1 : 0, p.srv->skip_guess) << t.what;
    p.send(bytes{SSH_MSG_IGNORE, 0, 0, 0, 0});  // IGNORE leaves the flag as it is
    EXPECT_EQ(t.skip ? 1 : 0, p.srv->skip_guess) << t.what;
    // The guess is for the client's first method; the resent init for the
    // negotiated one.
    std::string negotiated = t.kex.rfind("curve25519-sha256", 0) == 0 ? "curve25519-sha256" : kex1;
    p.send(init_for(p, negotiated));
    EXPECT_EQ(t.skip ? 0 : 1, p.srv->reply_sent) << t.what;
    if (t.skip) {
      p.send(init_for(p, negotiated));
      EXPECT_EQ(1, p.srv->reply_sent) << t.what;
    }
    ASSERT_FALSE(p.srv->closed) << t.what << ": " << p.srv->close_reason;
    tp::plain_pkt r;
    ASSERT_TRUE(p.next_plain(&r)) << t.what;
    EXPECT_EQ(SSH_MSG_KEX_ECDH_REPLY, r.payload[0]) << t.what;
    ASSERT_TRUE(p.next_plain(&r)) << t.what;
    EXPECT_EQ(bytes{SSH_MSG_NEWKEYS}, r.payload) << t.what;
    EXPECT_FALSE(p.next_plain(&r)) << t.what << ": one answer only";
    // Nothing more is expected: a further init is out of order.
    p.send(init_for(p, negotiated));
    EXPECT_TRUE(p.srv->closed) << t.what;
  }
}

// ------------------------------------------------------------ strict mode

TEST(Strict, MessagesBeforeOrDuringTheFirstExchange) {
  struct {
    const char *what;
    bool strict, before;
    const char *text;  // null: goes on
  } cases[] = {
      {"strict, IGNORE first", true, true, "strict KEX: KEXINIT was not the first packet"},
      {"strict, IGNORE between", true, false,
       "strict KEX: unexpected message during initial key exchange"},
      {"not strict, IGNORE first", false, true, nullptr},
      {"not strict, IGNORE between", false, false, nullptr},
  };
  for (auto &t : cases) {
    kexinit_opts o;
    if (!t.strict)
      o.kex = "curve25519-sha256,ext-info-c";
    tp::peer p;
    p.hello();
    bytes ignore = {SSH_MSG_IGNORE, 0, 0, 0, 0};
    if (t.before)
      p.send(ignore);
    p.send_kexinit(o);
    if (!t.before)
      p.send(ignore);
    if (t.text) {
      EXPECT_EQ(disc(SSH_DISCONNECT_PROTOCOL_ERROR, t.text), last_log()) << t.what;
      continue;
    }
    p.send(p.ecdh_init());
    p.finish_curve25519();
    EXPECT_FALSE(p.srv->closed) << t.what << ": " << p.srv->close_reason;
    EXPECT_EQ(1u, p.srv->kex_count);
  }
}

TEST(Strict, SequenceNumbersRestartOnlyUnderStrictMode) {
  for (bool strict : {true, false}) {
    kexinit_opts o;
    if (!strict)
      o.kex = "curve25519-sha256,ext-info-c";
    tp::peer p;
    p.handshake(o);
    ASSERT_EQ(strict ? 1 : 0, p.srv->strict);
    // Server side: inbound numbering after the client's NEWKEYS.
    EXPECT_EQ(strict ? 0u : 3u, p.srv->in_seq);
    // Client side: EXT_INFO verifies only under the expected number.
    EXPECT_EQ(1u, p.read_protected());
    EXPECT_FALSE(p.cli->closed) << p.cli->close_reason;
    EXPECT_EQ(strict ? 1u : 4u, p.cli->in_seq);
    // An unknown message is accepted under the client's numbering and
    // answered; the answer verifies under the server's numbering.
    p.send(bytes{200});
    EXPECT_FALSE(p.srv->closed) << p.srv->close_reason;
    EXPECT_EQ(strict ? 1u : 4u, p.srv->in_seq);
    EXPECT_EQ(1u, p.read_protected());
    EXPECT_FALSE(p.cli->closed) << p.cli->close_reason;
  }
}

TEST(Strict, InboundSequenceWrapBeforeFirstExchange) {
  tp::peer p;
  p.hello();
  p.send_kexinit(kexinit_opts());
  ASSERT_EQ(1, p.srv->strict);
  p.srv->in_seq = 0xffffffffu;
  p.cli->out_seq = 0xffffffffu;
  p.send(p.ecdh_init());
  EXPECT_EQ(disc(SSH_DISCONNECT_PROTOCOL_ERROR, "sequence wrapped during initial KEX"), last_log());
}

// ------------------------------------------------------------ rekeys

// Reads the next chacha20-poly1305 packet of the server under the client's
// inbound keys, without the packet layer under test.
static bool next_chacha(tp::peer &p, bytes *payload) {
  conn *s = p.srv;
  if (s->out.len < p.out_pos + 4 + 16)
    return false;
  const uint8_t *b = s->out.data + p.out_pos;
  uint8_t nonce[8] = {0}, lenb[4], pk[32], zero[32] = {0}, tag[16];
  put_u32be(nonce + 4, p.cli->in_seq);
  qm_chacha20_djb(lenb, b, 4, p.cli->rx.len_key, nonce, 0);
  uint32_t len = get_u32be(lenb);
  if (s->out.len < p.out_pos + 4 + len + 16)
    return false;
  qm_chacha20_djb(pk, zero, 32, p.cli->rx.main_key, nonce, 0);
  qm_poly1305(tag, b, 4 + len, pk);
  if (memcmp(tag, b + 4 + len, 16) != 0)
    return false;
  bytes body(len);
  qm_chacha20_djb(body.data(), b + 4, len, p.cli->rx.main_key, nonce, 1);
  payload->assign(body.begin() + 1, body.end() - body[0]);
  p.out_pos += 4 + len + 16;
  p.cli->in_seq++;
  return true;
}

static void run_rekey(tp::peer &p, bool server_started, bool strict) {
  std::vector<uint8_t> sid(p.srv->session_id, p.srv->session_id + 32);
  bytes pl;
  while (next_chacha(p, &pl)) {}
  if (server_started) {
    send_kexinit(p.srv);
    // Channel output produced now is held until the new keys are in place.
    for (uint8_t i = 0; i < 3; i++) {
      msg data(SSH_MSG_CHANNEL_DATA);
      data.u32(7).str(bytes(10, i));
      tp::send_msg(p.srv, data);
    }
    msg ign(SSH_MSG_IGNORE);
    ign.str(std::string("x"));
    tp::send_msg(p.srv, ign);  // transport messages are not held
    EXPECT_GT(p.srv->deferred.len, 0u);
  }
  kexinit_opts o;
  o.kex = "curve25519-sha256";
  p.i_c = tp::kexinit_payload(o);
  p.send(p.i_c);
  if (!server_started) {
    EXPECT_EQ(1, p.srv->kexinit_sent);
  }
  ASSERT_TRUE(next_chacha(p, &pl));
  ASSERT_EQ(SSH_MSG_KEXINIT, pl[0]);
  p.i_s = pl;
  EXPECT_EQ(std::string::npos, std::string(pl.begin(), pl.end()).find("kex-strict-s"));
  if (server_started) {
    ASSERT_TRUE(next_chacha(p, &pl));
    EXPECT_EQ(SSH_MSG_IGNORE, pl[0]);
  }
  p.send(p.ecdh_init());
  ASSERT_TRUE(next_chacha(p, &pl));
  ASSERT_EQ(SSH_MSG_KEX_ECDH_REPLY, pl[0]);
  rbuf r;
  rb_init(&r, pl.data() + 1, pl.size() - 1);
  uint64_t n = 0;
  const uint8_t *q = rb_str(&r, &n);
  p.k_s.assign(q, q + n);
  q = rb_str(&r, &n);
  p.q_s.assign(q, q + n);
  ASSERT_TRUE(next_chacha(p, &pl));
  ASSERT_EQ(bytes{SSH_MSG_NEWKEYS}, pl);
  uint8_t k[32];
  qm_x25519(k, p.secret, p.q_s.data());
  wb_reset(&p.cli->shared_k);
  wb_mpint(&p.cli->shared_k, k, 32);
  bytes h = p.exchange_hash();
  memcpy(p.cli->exch_hash, h.data(), 32);
  p.send(bytes{SSH_MSG_NEWKEYS});
  setup_dir(p.cli, &p.cli->tx, 0);
  setup_dir(p.cli, &p.cli->rx, 1);
  if (strict)
    p.cli->in_seq = p.cli->out_seq = 0;
  EXPECT_EQ(2u, p.srv->kex_count);
  EXPECT_EQ(0, memcmp(sid.data(), p.srv->session_id, 32)) << "session id kept";
  EXPECT_EQ(
      "kex 2 done 192.0.2.10: kex=curve25519-sha256 hostkey=ssh-ed25519 cipher=1/1 mac=0/0 "
      "strict=" +
          std::to_string(strict ? 1 : 0),
      last_log());
  if (server_started) {
    for (uint8_t i = 0; i < 3; i++) {
      ASSERT_TRUE(next_chacha(p, &pl)) << "held message " << (int)i;
      EXPECT_EQ(msg(SSH_MSG_CHANNEL_DATA).u32(7).str(bytes(10, i)).get(), pl);
    }
    EXPECT_EQ(0u, p.srv->deferred.len);
  }
  EXPECT_FALSE(next_chacha(p, &pl)) << "no EXT_INFO after a rekey";
  p.send(bytes{200});  // the new keys work in both directions
  EXPECT_FALSE(p.srv->closed) << p.srv->close_reason;
  ASSERT_TRUE(next_chacha(p, &pl));
  EXPECT_EQ(SSH_MSG_UNIMPLEMENTED, pl[0]);
}

TEST(Rekey, ClientAndServerStartedExchanges) {
  for (bool server_started : {false, true}) {
    for (bool strict : {true, false}) {
      kexinit_opts o;
      if (!strict)
        o.kex = "curve25519-sha256,ext-info-c";
      tp::peer p;
      p.handshake(o);
      p.srv->authenticated = 1;  // neither side re-keys before login
      SCOPED_TRACE(std::string(server_started ? "server" : "client") + (strict ? " strict" : ""));
      run_rekey(p, server_started, strict);
    }
  }
}

TEST(Rekey, ChannelDataDuringClientStartedRekeyIsRefused) {
  tp::peer p;
  p.handshake();
  p.srv->authenticated = 1;
  kexinit_opts o;
  p.send(tp::kexinit_payload(o));
  p.send(bytes{SSH_MSG_IGNORE, 0, 0, 0, 0});
  EXPECT_FALSE(p.srv->closed);
  p.send(msg(SSH_MSG_CHANNEL_DATA).u32(0).str(std::string("x")).get());
  EXPECT_EQ("disconnect 192.0.2.10 user=- reason=2: non-transport message during key exchange",
            last_log());
}

// No exchange goes on with a secret that was not drawn in full, and no
// KEXINIT goes out without its cookie.
TEST(Exchange, FailedRandomSourceEndsTheExchange) {
  const char *kexes[] = {nullptr, "curve25519-sha256", "diffie-hellman-group14-sha256",
                         "mlkem768x25519-sha256", "sntrup761x25519-sha512"};
  for (const char *kex : kexes) {
    int r = tp::in_child([kex] {
      tp::peer p;
      if (!kex) {
        if (!tp::hide_random())
          return (int)tp::CHILD_CANNOT;
        p.feed(std::string(tp::kPeerVersion) + "\r\n");
        if (p.srv->kexinit_sent)
          return 1;
      } else {
        p.hello();
        kexinit_opts o;
        o.kex = kex;
        p.send_kexinit(o);
        if (!tp::hide_random())
          return (int)tp::CHILD_CANNOT;
        bytes v = msg(SSH_MSG_KEX_ECDH_INIT).str(bytes(32, 9)).get();
        if (o.kex[0] == 'd')
          v = msg(SSH_MSG_KEXDH_INIT).mpint(bytes{2}).get();
        if (o.kex[0] == 'm')
          v = msg(SSH_MSG_KEX_ECDH_INIT).str(bytes(1216, 0)).get();
        if (o.kex[0] == 's')
          v = msg(SSH_MSG_KEX_ECDH_INIT).str(bytes(1190, 9)).get();
        p.send(v);
        if (p.srv->reply_sent)
          return 2;
      }
      uint32_t reason = 0;
      std::string text;
      if (!p.srv->kexinit_sent)
        p.out_pos = 20;
      if (!p.last_disconnect(&reason, &text))
        return 3;
      return reason == SSH_DISCONNECT_KEY_EXCHANGE_FAILED && text == "random source failed" ? 0 : 4;
    });
    if (r < 0)
      GTEST_SKIP() << "cannot hide /dev/urandom here (needs a private mount namespace)";
    EXPECT_EQ(0, r) << (kex ? kex : "cookie");
  }
}
