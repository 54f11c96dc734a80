// quelmo_selftest: fixed inputs through every primitive the server relies on,
// compared with published answers. Answers are kept as hex text.
#include "selftest/selftest.h"

#include <cstring>

#include "crypto/adapter.h"
#include "crypto/aes.h"
#include "crypto/bn.h"
#include "crypto/keccak.h"
#include "crypto/mlkem.h"
#include "crypto/poly1305_impl.h"
#include "crypto/secure.h"
#include "crypto/sha256.h"
#include "crypto/sntrup761.h"
#include "quelmo.h"
#include "state/log.h"

// Computes digests, tags, ciphertexts and shared secrets from fixed inputs and compares them with
// stored hex answers. A test decodes or builds its input, calls the primitive, passes one result
// through s_spoil and hands the bytes to s_matches; a mismatch goes through s_fail, which sets the
// error text and gives the 1 that quelmo_selftest adds up. The only state the tests share here is
// this mask, one bit per selftest_id, read without a lock, so it has to be set before a run
// starts.
static uint32_t s_broken;

// Replaces the whole mask rather than adding to it, and the mask stays in force for later runs. To
// break GCM alone, pass 1u << ST_GCM, which is 1 << 5 = 32.
void selftest_break(uint32_t mask) {
  s_broken = mask;
}

// ---- helpers ----

static int s_nibble(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  // Setting bit 0x20 folds upper case to lower: 'F' is 0x46, becomes 0x66, and 0x66 - 0x61 + 10 =
  // 15. Other characters are not rejected, so callers must pass hex digits only.
  return (c | 0x20) - 'a' + 10;
}

// Converts the hex text to bytes; returns the byte count.
static uint64_t s_unhex(const char *hex, uint8_t *out, uint64_t cap) {
  uint64_t n = 0;
  // Stops at the end of the text, at an odd last digit or at cap, whichever comes first. hex[1] is
  // read only when hex[0] is not the terminator, so the read never passes the end of the string.
  while (hex[0] && hex[1] && n < cap) {
    // The first digit is the high half: "ba" gives 11 << 4 | 10 = 186, or 0xba.
    out[n++] = (uint8_t)(s_nibble(hex[0]) << 4 | s_nibble(hex[1]));
    hex += 2;
  }
  return n;
}

// 1 when the n bytes at got equal the known answer (exactly n bytes of hex).
static int s_matches(const uint8_t *got, uint64_t n, const char *hex) {
  // Room for 128 bytes; the longest answers compared here are 64.
  uint8_t want[128];
  // The length test comes before decoding, so a shortened answer counts as a mismatch instead of
  // leaving the tail of want unset for the comparison below.
  if (strlen(hex) != 2 * n || n > sizeof want)
    return 0;
  s_unhex(hex, want, n);
  return qm_ct_eq(got, want, n);
}

// The test-only hook: a corrupted result stands for a broken primitive.
static void s_spoil(selftest_id id, uint8_t *result) {
  // Flipping one bit with XOR changes the byte whatever it held, so a selected test cannot match
  // by chance. The shift needs ids below 32; ST_COUNT is 14.
  if (s_broken & (1u << id))
    result[0] ^= 1;
}

static int s_fail(const char *msg) {
  // The message goes in as an argument, not as the format, so a percent sign in it would be
  // printed as it stands.
  set_err("%s", msg);
  return 1;
}

// Three bytes with no terminator, so the length 3 has to be passed along with it.
static const uint8_t ABC[3] = {'a', 'b', 'c'};

// ---- the tests; each returns 0 when it passed, 1 when it failed ----

// FIPS 180-4, one-block message "abc".
static int st_sha256() {
  uint8_t d[32];
  qm_sha256(ABC, 3, d);
  // The spoiling has to sit between the computation and the comparison; earlier it would be
  // overwritten, later it would have no effect.
  s_spoil(ST_SHA256, d);
  if (!s_matches(d, 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"))
    return s_fail("selftest: sha256");
  return 0;
}

static int st_sha512() {
  uint8_t d[64];
  qm_sha512(ABC, 3, d);
  s_spoil(ST_SHA512, d);
  // The two adjacent literals join into one string of 128 digits, the 2 * 64 that s_matches
  // insists on.
  if (!s_matches(d, 64,
                 "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                 "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"))
    return s_fail("selftest: sha512");
  return 0;
}

// RFC 4231 test case 2.
static int st_hmac() {
  static const char data[] = "what do ya want for nothing?";
  qm_hmac256_ctx h;
  uint8_t tag[32];
  qm_hmac256_init(&h, "Jefe", 4);
  // 28 is the text without its terminating zero; sizeof data would give 29 and another tag.
  qm_hmac256_update(&h, data, 28);
  qm_hmac256_final(&h, tag);
  s_spoil(ST_HMAC, tag);
  if (!s_matches(tag, 32, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"))
    return s_fail("selftest: hmac");
  return 0;
}

// FIPS 197 appendix C.1 (128-bit key) and C.3 (256-bit key), same plaintext.
static int s_aes_block(int32_t bits, const char *want) {
  uint8_t key[32], pt[16], ct[16];
  qm_aes_ctx c;
  // The cap selects the key: 128 / 8 = 16 takes the first half of the text, 256 / 8 = 32 takes all
  // of it. With 128 bits the rest of key stays unset.
  s_unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", key,
          (uint64_t)bits / 8);
  s_unhex("00112233445566778899aabbccddeeff", pt, 16);
  qm_aes_setkey(&c, key, bits);
  qm_aes_encrypt(&c, pt, ct);
  // The id follows the key size, so either AES test can be broken without the other.
  s_spoil(bits == 128 ? ST_AES128 : ST_AES256, ct);
  return s_matches(ct, 16, want);
}

static int st_aes128() {
  if (!s_aes_block(128, "69c4e0d86a7b0430d8cdb78070b4c55a"))
    return s_fail("selftest: aes128");
  return 0;
}

static int st_aes256() {
  if (!s_aes_block(256, "8ea2b7ca516745bfeafc49904b496089"))
    return s_fail("selftest: aes256");
  return 0;
}

// GCM reference test case 3: AES-128, 96-bit IV, 64-byte message, no associated data.
static int st_gcm() {
  uint8_t key[16], iv[12], buf[64], tag[16];
  qm_gcm_ctx c;
  s_unhex("feffe9928665731c6d6a8f9467308308", key, 16);
  s_unhex("cafebabefacedbaddecaf888", iv, 12);
  s_unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
      buf, 64);
  qm_gcm_init(&c, key, 128, iv);
  // The message is encrypted in place: buf holds plaintext before this call and the ciphertext
  // compared below after it.
  qm_gcm_seal(&c, nullptr, 0, buf, 64, tag);
  // Only the ciphertext is altered, after the tag was made, so a broken run fails on the first
  // comparison and the tag is not looked at.
  s_spoil(ST_GCM, buf);
  if (!s_matches(buf, 64,
                 "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
                 "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985") ||
      !s_matches(tag, 16, "4d5c2af327cd64a62cf35abd2ba6fab4"))
    return s_fail("selftest: gcm");
  return 0;
}

// RFC 7748 section 6.1: Alice's private key with Bob's public key.
static int st_x25519() {
  uint8_t sk[32], pk[32], k[32];
  s_unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a", sk, 32);
  s_unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f", pk, 32);
  qm_x25519(k, sk, pk);
  s_spoil(ST_X25519, k);
  if (!s_matches(k, 32, "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"))
    return s_fail("selftest: x25519");
  return 0;
}

// RFC 8032 section 7.1, TEST 1 (empty message).
static int st_ed25519() {
  uint8_t seed[32], sk[64], pk[32], sig[64];
  s_unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", seed, 32);
  qm_ed25519_key_pair(sk, pk, seed);
  // Spoiling the public key makes the first comparison fail, so a broken run skips signing and
  // checking altogether.
  s_spoil(ST_ED25519, pk);
  int ok = s_matches(pk, 32, "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  if (ok) {
    // The empty message is a null pointer with length 0. Signing runs only once the derived public
    // key is known to be right.
    qm_ed25519_sign(sig, sk, nullptr, 0);
    // The signature must equal the known bytes and also be accepted by the check, where 0 means
    // accepted, so both directions are covered.
    ok = s_matches(sig, 64,
                   "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                   "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b") &&
         qm_ed25519_check(sig, pk, nullptr, 0) == 0;
  }
  // Done before the result is acted on, so the secret key is cleared on the failing path as well.
  qm_crypto_wipe(sk, sizeof sk);
  if (!ok)
    return s_fail("selftest: ed25519");
  return 0;
}

// RFC 8439 appendix A.1, block test vector #1: all-zero key, nonce and counter.
static int st_chacha20() {
  uint8_t key[32] = {0}, nonce[8] = {0}, zero[64] = {0}, out[64];
  // Encrypting zeros yields the bare keystream, which is what the vector lists. This call takes an
  // 8-byte nonce where the RFC uses 12, but with nonce and counter all zero both layouts give the
  // same starting block.
  qm_chacha20_djb(out, zero, 64, key, nonce, 0);
  s_spoil(ST_CHACHA20, out);
  if (!s_matches(out, 64,
                 "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                 "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"))
    return s_fail("selftest: chacha20");
  return 0;
}

// RFC 8439 section 2.5.2, and appendix A.3 #3, whose 375 bytes also run the
// vector steps of a processor row; both through the row the packets use.
static int st_poly1305() {
  static const char msg[] = "Cryptographic Forum Research Group";
  static const char ietf[] =
      "Any submission to the IETF intended by the Contributor for publication as all or part "
      "of an IETF Internet-Draft or RFC and any statement made within the context of an IETF "
      "activity is considered an \"IETF Contribution\". Such statements include oral "
      "statements in IETF sessions, as well as written and electronic communications made at "
      "any time or place, which are addressed to";
  uint8_t key[32], tag[16], tag2[16];
  s_unhex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b", key, 32);
  // 34 bytes are two full 16-byte blocks and a partial one of 2, so the padding of a short last
  // block is tested too.
  qm_poly1305_auth(tag, (const uint8_t *)msg, 34, key);
  s_spoil(ST_POLY1305, tag);
  // key is reused, so the first tag must be finished by now. The second half of this key is zero,
  // so nothing is added to the final Poly1305 value and tag2 shows the reduced sum itself.
  s_unhex("36e5f6b5c5e06070f0efca96227a863e00000000000000000000000000000000", key, 32);
  // sizeof counts the terminator, hence the - 1. The 375 bytes are 23 full blocks and 7 bytes
  // over.
  qm_poly1305_auth(tag2, (const uint8_t *)ietf, sizeof ietf - 1, key);
  if (!s_matches(tag, 16, "a8061dc1305136c6c22b8baf0c0127a9") ||
      !s_matches(tag2, 16, "f3477e7cd95417af89a6b8794c310cf0"))
    return s_fail("selftest: poly1305");
  return 0;
}

// FIPS 202 examples: SHA3-256("abc") and the first 32 bytes of SHAKE256("abc").
static int st_sha3() {
  uint8_t d[32], x[32];
  qm_sha3_256(ABC, 3, d);
  qm_shake256(ABC, 3, x, 32);
  // Only the SHA3-256 digest is altered; the SHAKE256 output has no id of its own and fails under
  // the same message.
  s_spoil(ST_SHA3, d);
  if (!s_matches(d, 32, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532") ||
      !s_matches(x, 32, "483366601360a8771c6863080cc4114d8db44530f8f1e1ee4f94ea37e78b5739"))
    return s_fail("selftest: sha3");
  return 0;
}

// ML-KEM-768 encapsulation from fixed randomness (FIPS 203 vector). The
// ciphertext is checked through its SHA3-256 digest to keep the table small.
static const char MLKEM_EK[] =
    "a8e651a1e685f22478a8954f007bc7711b930772c78f092e82878e3e937f3679"
    "67532913a8d53dfdf4bfb1f8846746596705cf345142b972a3f16325c40c2952"
    "a37b25897e5ef35fbaeb73a4acbeb6a0b89942ceb195531cfc0a07993954483e"
    "6cbc87c06aa74ff0cac5207e535b260aa98d1198c07da605c4d11020f6c9f7bb"
    "68bb3456c73a01b710bc99d17739a51716aa01660c8b628b2f5602ba65f07ea9"
    "93336e896e83f2c5731bbf03460c5b6c8afecb748ee391e98934a2c57d4d069f"
    "50d88b30d6966f38c37bc649b82634ce7722645ccd625063364646d6d699db57"
    "b45eb67465e16de4d406a818b9eae1ca916a2594489708a43cea88b02a4c03d0"
    "9b44815c97101caf5048bbcb247ae2366cdc254ba22129f45b3b0eb399ca91a3"
    "03402830ec01db7b2ca480cf350409b216094b7b0c3ae33ce10a9124e89651ab"
    "901ea253c8415bd7825f02bb229369af972028f22875ea55af16d3bc69f70c2e"
    "e8b75f28b47dd391f989ade314729c331fa04c1917b278c3eb602868512821ad"
    "c825c64577ce1e63b1d9644a612948a3483c7f1b9a258000e30196944a403627"
    "609c76c7ea6b5de01764d24379117b9ea29848dc555c454bceae1ba5cc72c74a"
    "b96b9c91b910d26b88b25639d4778ae26c7c6151a19c6cd7938454372465e4c5"
    "ec29245acb3db5379de3dabfa629a7c04a8353a8530c95acb732bb4bb81932bb"
    "2ca7a848cd366801444abe23c83b366a87d6a3cf360924c002bae90af65c4806"
    "0b3752f2badf1ab2722072554a5059753594e6a702761fc97684c8c4a7540a6b"
    "07fbc9de87c974aa8809d928c7f4cbbf8045aea5bc667825fd05a521f1a4bf53"
    "9210c7113bc37b3e58b0cbfc53c841cbb0371de2e511b989cb7c70c023366d78"
    "f9c37ef047f8720be1c759a8d96b93f65a94114ffaf60d9a81795e995c71152a"
    "4691a5a602a9e1f3599e37c768c7bc108994c0669f3adc957d46b4b6256968e2"
    "90d7892ea85464ee7a750f39c5e3152c2dfc56d8b0c924ba8a959a68096547f6"
    "6423c838982a5794b9e1533771331a9a656c28828beb9126a60e95e8c5d90683"
    "2c7710705576b1fb9507269ddaf8c95ce9719b2ca8dd112be10bcc9f4a37bd1b"
    "1eeeb33ecda76ae9f69a5d4b2923a86957671d619335be1c4c2c77ce87c41f98"
    "a8cc466460fa300aaf5b301f0a1d09c88e65da4d8ee64f68c02189bbb3584baf"
    "f716c85db654048a004333489393a07427cd3e217e6a345f6c2c2b13c27b3372"
    "71c0b27b2dbaa00d237600b5b594e8cf2dd625ea76cf0ed899122c9796b4b018"
    "7004258049a477cd11d68c49b9a0e7b00bce8cac7864cbb375140084744c9306"
    "2694ca795c4f40e7acc9c5a1884072d8c38dafb501ee4184dd5a819ec24ec165"
    "1261f962b17a7215aa4a748c15836c389137678204838d7195a85b4f98a1b574"
    "c4cd7909cd1f833effd1485543229d3748d9b5cd6c17b9b3b84aef8bce13e683"
    "733659c79542d615782a71cdeee792bab51bdc4bbfe8308e663144ede8491830"
    "ad98b4634f64aba8b9c042272653920f380c1a17ca87ced7aac41c8288879318"
    "1a6f76e197b7b90ef90943bb3844912911d8551e5466c5767ab0bc61a1a3f736"
    "162ec098a900b12dd8fabbfb3fe8cb1dc4e8315f2af0d32f0017ae136e19f028";

static int st_mlkem768() {
  uint8_t ek[QM_MLKEM768_EK_LEN], m[32], ct[QM_MLKEM768_CT_LEN], ss[32], ctd[32];
  // A key text that is too short gives a smaller count and fails the test, instead of letting
  // encapsulation read unset bytes.
  int ok = s_unhex(MLKEM_EK, ek, sizeof ek) == sizeof ek;
  s_unhex("147c03f7a5bebba406c8fae1874d7f13c80efe79a3a9a874cc09fe76f6997615", m, 32);
  // Skipped when the key did not decode in full. A nonzero return leaves ok at 0, and then ct and
  // ss are not read.
  ok = ok && qm_mlkem768_encaps_derand(ct, ss, ek, m) == 0;
  if (ok) {
    s_spoil(ST_MLKEM768, ss);
    qm_sha3_256(ct, sizeof ct, ctd);
    ok = s_matches(ss, 32, "e7184a0975ee3470878d2d159ec83129c8aec253d4ee17b4810311d198cd0368") &&
         s_matches(ctd, 32, "6e777e2cf8054659136a971d9e70252f301226930c19c470ee0688163a63c15b");
  }
  if (!ok)
    return s_fail("selftest: mlkem768");
  return 0;
}

// Encapsulation from fixed patterns for the key and the random words; the
// answer is the one OpenSSH's decapsulation agrees with.
static int st_sntrup761() {
  uint8_t pk[QM_SNTRUP761_PK_LEN], rnd[QM_SNTRUP761_RND_LEN];
  uint8_t ct[QM_SNTRUP761_CT_LEN], ss[QM_SNTRUP761_SS_LEN], ctd[32];
  for (int i = 0; i < QM_SNTRUP761_PK_LEN; i++)
    pk[i] = (uint8_t)(i * 151 + 7);
  for (int i = 0; i < QM_SNTRUP761_RND_LEN; i++)
    rnd[i] = (uint8_t)(i * 29 + 3);
  qm_sntrup761_encaps_derand(ct, ss, pk, rnd);
  s_spoil(ST_SNTRUP761, ss);
  qm_sha256(ct, sizeof ct, ctd);
  // The shared secret is compared directly and the longer ciphertext through its SHA-256 digest.
  // Only the secret is spoiled.
  int ok = s_matches(ss, 32, "7068f48aa1901f39c7521dd88b2ebf47636965059f8672fa290c5a9f7c4d81e9") &&
           s_matches(ctd, 32, "a43fb2aa97e1bc91df67dddef838c79575710d5822729e99685f0e35a0dc53e0");
  // Comes after the last use of ss and before the return paths split, so both clear it.
  qm_wipe(ss, sizeof ss);
  if (!ok)
    return s_fail("selftest: sntrup761");
  return 0;
}

// 3^200 mod (2^127 - 1).
static int st_modexp() {
  uint8_t nb[16], out[16];
  qm_bn n, x, y, r;
  s_unhex("7fffffffffffffffffffffffffffffff", nb, 16);
  // Loading the modulus can fail; ok then keeps qm_bn_modexp from running on a number that was not
  // set.
  int ok = qm_bn_from_bytes(&n, nb, 16) == 0;
  qm_bn_set_u32(&x, 3);
  qm_bn_set_u32(&y, 200);
  ok = ok && qm_bn_modexp(&r, &x, &y, &n) == 0;
  if (ok) {
    // The fixed width of 16 bytes matches the 32 digits of the answer, leading zero digit
    // included.
    qm_bn_to_bytes(&r, out, 16);
    s_spoil(ST_MODEXP, out);
    ok = s_matches(out, 16, "08221debd28e3482d638cb0c2ea5d889");
  }
  if (!ok)
    return s_fail("selftest: modexp");
  return 0;
}

// Every test runs whatever the earlier ones gave, so the error text names the
// last broken primitive; the modular exponentiation alone decides at once.
extern "C" QUELMO_API int32_t quelmo_selftest(void) {
  // Counts failures; two broken primitives give 2, but the caller still gets the single code
  // QUELMO_ERR_SELFTEST.
  int failed = 0;
  // Adding the result, rather than chaining the calls with ||, is what keeps a failure from
  // skipping the tests after it.
  failed += st_sha256();
  failed += st_sha512();
  failed += st_hmac();
  failed += st_aes128();
  failed += st_aes256();
  failed += st_gcm();
  failed += st_x25519();
  failed += st_ed25519();
  failed += st_chacha20();
  failed += st_poly1305();
  failed += st_sha3();
  failed += st_mlkem768();
  failed += st_sntrup761();
  // As the last test, its early return skips nothing, and its message replaces that of an earlier
  // failure. When it passes, failed still decides and the earlier message stays. A test added
  // after this line would not run once this one fails.
  if (st_modexp() != 0)
    return QUELMO_ERR_SELFTEST;
  return failed != 0 ? QUELMO_ERR_SELFTEST : QUELMO_OK;
}
