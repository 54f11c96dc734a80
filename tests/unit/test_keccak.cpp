// SHA3-256, SHA3-512, SHAKE128 and SHAKE256 against known answers (the
// FIPS 202 example message of 200 bytes 0xA3, "abc", the empty message and
// messages around each rate boundary; cross-checked with Python's hashlib),
// and the incremental sponge against the one-shot forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/keccak.h"
#include "testutil.h"

namespace {

enum fn_id { SHA3_256, SHA3_512, SHAKE128, SHAKE256 };

// Message selector: a length of the (i*7+1) byte pattern, or a named message.
enum msg_kind { PATTERN, A3X200, ABC };

struct kat {
  fn_id fn;
  msg_kind kind;
  size_t len;        // pattern length
  size_t outlen;     // output length for SHAKE (digest size for SHA3)
  const char *head;  // hex of the first bytes of the output
  const char *tail;  // hex of the last 32 bytes, or nullptr
};

std::vector<uint8_t> message(msg_kind k, size_t len) {
  if (k == A3X200)
    return std::vector<uint8_t>(200, 0xa3);
  if (k == ABC)
    return {'a', 'b', 'c'};
  std::vector<uint8_t> m(len);
  for (size_t i = 0; i < len; i++)
    m[i] = (uint8_t)(i * 7 + 1);
  return m;
}

std::vector<uint8_t> run(fn_id fn, const std::vector<uint8_t> &m, size_t outlen) {
  std::vector<uint8_t> out(outlen);
  const uint8_t *p = m.empty() ? nullptr : m.data();
  switch (fn) {
  case SHA3_256: qm_sha3_256(p, m.size(), out.data()); break;
  case SHA3_512: qm_sha3_512(p, m.size(), out.data()); break;
  case SHAKE128: qm_shake128(p, m.size(), out.data(), outlen); break;
  case SHAKE256: qm_shake256(p, m.size(), out.data(), outlen); break;
  }
  return out;
}

const kat KATS[] = {
    // SHA3-256, rate 136
    {SHA3_256, PATTERN, 0, 32, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a",
     nullptr},
    {SHA3_256, ABC, 0, 32, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532",
     nullptr},
    {SHA3_256, A3X200, 0, 32, "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787",
     nullptr},
    {SHA3_256, PATTERN, 135, 32, "64ccd300c1cf3d3846046bd588a1613e5ba619c09d45d4b7cc9afa093af29e19",
     nullptr},
    {SHA3_256, PATTERN, 136, 32, "f106d1024a855c6a20d300bb53ec5472a1bae126fa630fee78219b51add7d768",
     nullptr},
    {SHA3_256, PATTERN, 137, 32, "fa4d0b0141ec2c69a5dc314ed611a0819b920e95d13d586df89f370809e9465a",
     nullptr},
    {SHA3_256, PATTERN, 272, 32, "0aaa9f42c58fd5464106c57379773972d2d92cb50b17f5c009c514dbf336b5b4",
     nullptr},
    // SHA3-512, rate 72
    {SHA3_512, PATTERN, 0, 64,
     "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e9402c3ac"
     "558f500199d95b6d3e301758586281dcd26",
     nullptr},
    {SHA3_512, ABC, 0, 64,
     "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e39"
     "34057340b4cf408d5a56592f8274eec53f0",
     nullptr},
    {SHA3_512, A3X200, 0, 64,
     "e76dfad22084a8b1467fcf2ffa58361bec7628edf5f3fdc0e4805dc48caeeca81b7c13c30adf52a3659584739a2df"
     "46be589c51ca1a4a8416df6545a1ce8ba00",
     nullptr},
    {SHA3_512, PATTERN, 71, 64,
     "9e4dee6367de5a2369552f7bc5984aa66c4ddec980d907592834fc194af9cc9965bcb79292faeedcc93471ecc5b3d"
     "33983beb5549e29126074ffccc59af809b8",
     nullptr},
    {SHA3_512, PATTERN, 72, 64,
     "574f819c848e9d6f492f03847055180317740ce2f8473374e9c59255d9e2f5fc456eef18ed169f36b74e82a03e416"
     "4694c102389c0781483838c8840890c429e",
     nullptr},
    {SHA3_512, PATTERN, 73, 64,
     "96836c50a2d824ff0eb228e5060e0b88efd30e10b366347e95ace6909bda65b23fa8d268ecf88ad5e53cc34922803"
     "89200015556d8c2ee3e3fbaa5bce3db678b",
     nullptr},
    {SHA3_512, PATTERN, 144, 64,
     "ef8c5c8315608c36b8bea9ba9b62aa83066fa9643a8a15764cbb4c4056416f5f3bacfc7280c9ca8af12288bbe5988"
     "317e4ce707e9861c316036731630c58ca8a",
     nullptr},
    // SHAKE128, rate 168; 4096 output bits of the 0xA3 message span several blocks
    {SHAKE128, PATTERN, 0, 32, "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26",
     nullptr},
    {SHAKE128, PATTERN, 167, 32, "f556a4f5ec6d8c971f1d0ca3c0dc1a33f4c2878b8c54d313560a66be26b6266f",
     nullptr},
    {SHAKE128, PATTERN, 168, 32, "0a0378144caa796f9bc4af37b5329eefbf846dd0f089d87ce1f0665e033f7d26",
     nullptr},
    {SHAKE128, PATTERN, 169, 32, "66469aa3d4eee62f2073f88dedd39e88c41bda26cd5989d02d74de48c57910a7",
     nullptr},
    {SHAKE128, A3X200, 0, 512, "131ab8d2b594946b9c81333f9bb6e0ce75c3b93104fa3469d3917457385da037",
     "44c9fb359fd56ac0a9a75a743cff6862f17d7259ab075216c0699511643b6439"},
    {SHAKE128, PATTERN, 0, 169, "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26",
     "474d368ccca8af0007cd9f5e4c849f167a580b14aabdefaee7eef47cb0fca976"},
    // SHAKE256, rate 136
    {SHAKE256, PATTERN, 0, 32, "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f",
     nullptr},
    {SHAKE256, PATTERN, 135, 32, "d2fbe0a6ded494501cc37fd4f5da330b23e16601b12e4c37f332fdeb44311e63",
     nullptr},
    {SHAKE256, PATTERN, 136, 32, "982c21d1d328ea0c182357958a9f776ca6a1811bf0f2c64b14262edef5d201c6",
     nullptr},
    {SHAKE256, PATTERN, 137, 32, "aca65e9d4a27361044d570d20712ab5d6f8a43bfc0f9d4ef0b6f52ff7e607527",
     nullptr},
    {SHAKE256, A3X200, 0, 512, "cd8a920ed141aa0407a22d59288652e9d9f1a7ee0c1e7c1ca699424da84a904d",
     "6a1a9d7846436e4dca5728b6f760eef0ca92bf0be5615e96959d767197a0beeb"},
    {SHAKE256, PATTERN, 0, 137, "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f",
     "775c38462c5010d846c185c15111e595522a6bcd16cf86f3d122109e3b1fdd94"},
};

TEST(Keccak, KnownAnswers) {
  for (const kat &k : KATS) {
    SCOPED_TRACE("fn " + std::to_string(k.fn) + " kind " + std::to_string(k.kind) + " len " +
                 std::to_string(k.len) + " outlen " + std::to_string(k.outlen));
    std::vector<uint8_t> out = run(k.fn, message(k.kind, k.len), k.outlen);
    std::string head = k.head;
    EXPECT_EQ(tu::hex(out.data(), head.size() / 2), head);
    if (k.tail) {
      EXPECT_EQ(tu::hex(out.data() + out.size() - 32, 32), k.tail);
    }
  }
}

// Absorbing and squeezing in pieces must give the one-shot result, whatever
// the piece sizes are relative to the block size.
TEST(Keccak, IncrementalMatchesOneShot) {
  const std::vector<uint8_t> msg = message(PATTERN, 700);
  const size_t pieces[] = {1, 7, 135, 136, 137, 168, 169, 300};
  for (int variant = 0; variant < 2; variant++) {
    std::vector<uint8_t> want(600);
    if (variant == 0)
      qm_shake128(msg.data(), msg.size(), want.data(), want.size());
    else
      qm_shake256(msg.data(), msg.size(), want.data(), want.size());
    for (size_t piece : pieces) {
      SCOPED_TRACE("variant " + std::to_string(variant) + " piece " + std::to_string(piece));
      qm_keccak_ctx c;
      if (variant == 0)
        qm_shake128_init(&c);
      else
        qm_shake256_init(&c);
      for (size_t off = 0; off < msg.size(); off += piece)
        qm_keccak_absorb(&c, msg.data() + off, std::min(piece, msg.size() - off));
      std::vector<uint8_t> got(want.size());
      for (size_t off = 0; off < got.size(); off += piece)
        qm_keccak_squeeze(&c, got.data() + off, std::min(piece, got.size() - off));
      qm_keccak_wipe(&c);
      EXPECT_EQ(tu::hex(got), tu::hex(want));
    }
  }
}

// Once output has been drawn, further input must not change the stream.
TEST(Keccak, AbsorbAfterSqueezeIsIgnored) {
  const std::vector<uint8_t> msg = message(PATTERN, 50);
  std::vector<uint8_t> want(64);
  qm_shake256(msg.data(), msg.size(), want.data(), want.size());
  qm_keccak_ctx c;
  qm_shake256_init(&c);
  qm_keccak_absorb(&c, msg.data(), msg.size());
  std::vector<uint8_t> got(64);
  qm_keccak_squeeze(&c, got.data(), 32);
  qm_keccak_absorb(&c, msg.data(), msg.size());
  qm_keccak_squeeze(&c, got.data() + 32, 32);
  EXPECT_EQ(tu::hex(got), tu::hex(want));
}

}  // namespace
