// Binary packets: padding and framing per protection, the receive loop's
// checks, in-place decryption across chunk boundaries, and the holding rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "conn/dispatch.h"
#include "conn/ssh_proto.h"
#include "quelmo.h"
#include "testutil.h"
#include "transport_peer.h"

using tp::bytes;
using tp::msg;

// The tests join a sending connection to a receiving one in memory, with no socket. A pkt_link
// gives both the same keys for one direction, frame builds a packet on the sender, and feed hands
// bytes to the receiver. A service request is the usual probe, because an accepted one leaves a
// service accept in the receiver's out buffer. Refusals are judged by close_reason, the last log
// line and in_seq. Both ends keep running cipher state, so packets must be fed in the order they
// were framed.
static std::string last_log() {
  int n = quelmo_log_count();
  return n > 0 ? quelmo_log_line(n - 1) : "";
}

struct mode {
  const char *name;
  int cipher, mac;
};

static const mode MODES[] = {
    {"none", 0, 0},
    {"chacha20-poly1305", CIPHER_CHACHA, 0},
    {"aes128-gcm", CIPHER_AES128_GCM, 0},
    {"aes256-gcm", CIPHER_AES256_GCM, 0},
    {"aes128-ctr hmac", CIPHER_AES128_CTR, MAC_HMAC256},
    {"aes256-ctr hmac", CIPHER_AES256_CTR, MAC_HMAC256},
    {"aes128-ctr etm", CIPHER_AES128_CTR, MAC_HMAC256_ETM},
    {"aes256-ctr etm", CIPHER_AES256_CTR, MAC_HMAC256_ETM},
};

// A sender whose outbound protection equals the receiver's inbound one.
struct pkt_link {
  conn *tx_side;
  conn *rx_side;
  explicit pkt_link(const mode &m) {
    tp::install_host_key();
    tx_side = conn_new(-1, "sender", nullptr);
    rx_side = conn_new(-1, "192.0.2.20", nullptr);
    rx_side->version_seen = 1;
    rx_side->kex_count = 1;
    if (m.cipher != 0) {
      // This throwaway connection only holds made-up key exchange results, so that setup_dir can
      // derive one direction without a handshake. The result is copied to both ends, which
      // therefore start from identical state.
      conn *k = conn_new(-1, "keys", nullptr);
      uint8_t secret[32];
      for (int i = 0; i < 32; i++)
        secret[i] = (uint8_t)(3 * i + 1);
      wb_mpint(&k->shared_k, secret, 32);
      memset(k->exch_hash, 0x42, 32);
      memset(k->session_id, 0x24, 32);
      k->exch_hash_len = k->session_id_len = 32;
      k->kex_alg = KEX_CURVE25519;
      k->cipher[0] = m.cipher;
      k->mac[0] = m.mac;
      dir_state d;
      setup_dir(k, &d, 0);
      tx_side->tx = d;
      rx_side->rx = d;
      conn_free(k);
    }
  }
  ~pkt_link() {
    conn_free(tx_side);
    conn_free(rx_side);
  }
  // The reset drops the previous packet, so the result holds exactly one. The sender's sequence
  // number and cipher state still move on.
  bytes frame(const bytes &payload) {
    wb_reset(&tx_side->out);
    send_raw_packet(tx_side, payload.data(), payload.size());
    return tp::to_bytes(tx_side->out);
  }
  int feed(const bytes &b) { return conn_feed(rx_side, b.data(), b.size()); }
  // The receiver's replies travel unprotected.
  bytes reply_payload() {
    // Returns the oldest reply and consumes it, so a second call yields the next one; fewer than 5
    // bytes give an empty result. For a service accept the length is 28 and the padding 10, so the
    // payload runs from offset 5 to 4 + 28 - 10 = 22, which is 17 bytes.
    conn *c = rx_side;
    if (c->out.len < 5)
      return {};
    uint32_t len = get_u32be(c->out.data);
    bytes p(c->out.data + 5, c->out.data + 4 + len - c->out.data[4]);
    wb_consume(&c->out, 4 + len);
    return p;
  }
};

static bytes service_request() {
  return msg(SSH_MSG_SERVICE_REQUEST).str(std::string("ssh-userauth")).get();
}
static bytes service_accept() {
  return msg(SSH_MSG_SERVICE_ACCEPT).str(std::string("ssh-userauth")).get();
}

TEST(Packet, PaddingAlignsEachProtection) {
  // Padding is at least 4 bytes. Unprotected, 4 + 1 + 1 needs 2 more to reach 8, which is too few,
  // so it becomes 10. The length field counts towards alignment without protection and in plain
  // CTR with HMAC, but not for ChaCha, GCM or ETM.
  struct {
    int cipher, mac;
    uint32_t packet_length;  // for a 1-byte payload
    size_t wire;
  } cases[] = {
      {0, 0, 12, 16},                                         // 10 zero padding bytes
      {CIPHER_CHACHA, 0, 8, 4 + 8 + 16},                      // 6 padding bytes
      {CIPHER_AES128_GCM, 0, 16, 4 + 16 + 16},                // 14
      {CIPHER_AES128_CTR, MAC_HMAC256, 12, 16 + 32},          // 10: 4 + 12 = 16
      {CIPHER_AES256_CTR, MAC_HMAC256_ETM, 16, 4 + 16 + 32},  // 14
  };
  for (auto &t : cases) {
    mode m = {"", t.cipher, t.mac};
    pkt_link l(m);
    bytes w = l.frame(bytes{SSH_MSG_IGNORE});
    EXPECT_EQ(t.wire, w.size()) << t.cipher << "/" << t.mac;
    EXPECT_EQ(1u, l.tx_side->out_seq);
    // The count covers the length field and the packet but not the tag: 12 for ChaCha, though 28
    // bytes go out.
    EXPECT_EQ(t.packet_length + 4, l.tx_side->bytes_since_kex);
    if (t.cipher == 0) {
      EXPECT_EQ(tu::hex(bytes{0, 0, 0, 12, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), tu::hex(w));
    }
    // ETM leaves the length field in clear, so it can be read straight from the wire bytes.
    if (t.mac == MAC_HMAC256_ETM) {
      EXPECT_EQ(t.packet_length, get_u32be(w.data()));
    }
  }
}

TEST(Packet, PayloadsOfEverySizeRoundTripInEveryMode) {
  for (auto &m : MODES) {
    pkt_link l(m);
    bytes all;
    uint32_t count = 0;
    // Sizes 1, 8, 15 up to 295: a step of 7 shares no factor with 8 or 16, so every remainder of
    // both block sizes occurs.
    for (size_t n = 1; n < 300; n += 7) {
      bytes p(n, (uint8_t)n);
      // The first payload byte is the message number. Ignore messages draw no reply, so the only
      // one in the buffer answers the final service request.
      p[0] = SSH_MSG_IGNORE;
      bytes w = l.frame(p);
      all.insert(all.end(), w.begin(), w.end());
      count++;
    }
    bytes w = l.frame(service_request());
    all.insert(all.end(), w.begin(), w.end());
    count++;
    // Everything in one chunk, then the same stream again byte by byte.
    EXPECT_EQ(0, l.feed(all)) << m.name << ": " << l.rx_side->close_reason;
    EXPECT_EQ(count, l.rx_side->in_seq) << m.name;
    EXPECT_EQ(service_accept(), l.reply_payload()) << m.name;
    // A second receiver is needed because the first has already moved past this stream. The key
    // material is fixed, so the new link derives the same keys.
    pkt_link l2(m);
    // The last byte is held back to show that an incomplete packet is neither counted nor
    // answered.
    for (size_t i = 0; i + 1 < all.size(); i++) {
      ASSERT_EQ(0, conn_feed(l2.rx_side, &all[i], 1)) << m.name << " at " << i;
    }
    EXPECT_EQ(count - 1, l2.rx_side->in_seq) << m.name;
    EXPECT_EQ(0u, l2.rx_side->out.len);
    EXPECT_EQ(0, conn_feed(l2.rx_side, &all.back(), 1));
    EXPECT_EQ(count, l2.rx_side->in_seq) << m.name;
    EXPECT_EQ(service_accept(), l2.reply_payload()) << m.name;
  }
}

TEST(Packet, FlippedTagOrCiphertextBitIsAMacError) {
  for (auto &m : MODES) {
    if (m.cipher == 0)
      continue;
    for (int where : {0, 1}) {  // 0: last tag byte, 1: first byte after the length field
      pkt_link l(m);
      bytes w = l.frame(service_request());
      if (where == 0) {
        w.back() ^= 0x01;
      } else {
        // This byte is the encrypted padding length. In CTR the flip turns 10 into 138, more than
        // the whole packet, so the expected text also proves that the MAC is checked before the
        // padding.
        w[4] ^= 0x80;
      }
      EXPECT_EQ(-1, l.feed(w)) << m.name;
      EXPECT_STREQ("MAC error", l.rx_side->close_reason) << m.name;
      EXPECT_EQ("disconnect 192.0.2.20 user=- reason=5: MAC error", last_log()) << m.name;
      EXPECT_EQ(0u, l.rx_side->in_seq) << m.name;
    }
  }
}

TEST(Packet, LengthFieldChecks) {
  // Only the four length bytes are fed, so each refusal must come before any body arrives. 262145
  // is also misaligned yet reports the range error, so the range is checked first. For GCM the
  // length alone must be a multiple of 16, which 20 is not.
  struct {
    const char *what;
    int cipher;
    bytes head;
    const char *text;
  } cases[] = {
      {"length 4", 0, {0, 0, 0, 4}, "bad packet length"},
      {"length 262145", 0, {0, 4, 0, 1}, "bad packet length"},
      {"length 13", 0, {0, 0, 0, 13}, "packet length not a multiple of the block size"},
      {"gcm length 20",
       CIPHER_AES128_GCM,
       {0, 0, 0, 20},
       "packet length not a multiple of the block size"},
  };
  for (auto &t : cases) {
    mode m = {"", t.cipher, 0};
    pkt_link l(m);
    EXPECT_EQ(-1, l.feed(t.head)) << t.what;
    EXPECT_EQ(std::string("disconnect 192.0.2.20 user=- reason=2: ") + t.text, last_log())
        << t.what;
  }
}

TEST(Packet, LargestPacketIsAccepted) {
  for (int cipher : {CIPHER_CHACHA, CIPHER_AES256_GCM}) {
    mode m = {"", cipher, 0};
    pkt_link l(m);
    // 262135 payload bytes + 8 padding + 1 = 262144 for both block sizes.
    bytes p(262135, 0);
    p[0] = SSH_MSG_IGNORE;
    bytes w = l.frame(p);
    ASSERT_EQ(4u + 262144 + 16, w.size());
    EXPECT_EQ(0, l.feed(w)) << l.rx_side->close_reason;
    EXPECT_EQ(1u, l.rx_side->in_seq);
  }
}

TEST(Packet, PaddingLengthThreeUnderAValidTag) {
  mode m = {"", CIPHER_AES128_GCM, 0};
  pkt_link l(m);
  // 16-byte packet: padding length 3, 12 payload bytes, 3 padding bytes.
  bytes pkt = {0, 0, 0, 16, 3, 2};
  pkt.resize(4 + 16 + 16, 0);
  // Sealing by hand with the sender's own GCM state gives a valid tag, which lets the packet get
  // as far as the padding check.
  qm_gcm_seal(&l.tx_side->tx.gcm, pkt.data(), 4, pkt.data() + 4, 16, pkt.data() + 20);
  EXPECT_EQ(-1, l.feed(pkt));
  EXPECT_EQ("disconnect 192.0.2.20 user=- reason=2: bad padding length", last_log());
  EXPECT_EQ(0u, l.rx_side->in_seq);
}

TEST(Packet, PaddingNotBelowTheLengthIsRefused) {
  pkt_link l(MODES[0]);
  // The padding length byte plus 12 bytes of padding would need 13, one more than the packet
  // length.
  EXPECT_EQ(-1, l.feed(bytes{0, 0, 0, 12, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_STREQ("bad padding length", l.rx_side->close_reason);
}

TEST(Packet, CtrHeadIsDecryptedOnceAcrossChunks) {
  for (int mac : {MAC_HMAC256, MAC_HMAC256_ETM}) {
    mode m = {"", CIPHER_AES256_CTR, mac};
    pkt_link l(m);
    bytes w = l.frame(service_request());
    bytes w2 = l.frame(service_request());
    w.insert(w.end(), w2.begin(), w2.end());
    // Cuts are end offsets in the stream. With plain HMAC each packet takes 64 bytes, so they are
    // 16, 17, 20, 67 and 128; the fourth ends 3 bytes into the second packet.
    size_t cuts[] = {16, 17, 20, w.size() / 2 + 3, w.size()};
    size_t pos = 0;
    for (size_t cut : cuts) {
      EXPECT_EQ(0, conn_feed(l.rx_side, w.data() + pos, cut - pos)) << l.rx_side->close_reason;
      // Plain CTR encrypts the length, so the first block must be decrypted before the packet size
      // is known. rx_head_done remembers those 16 bytes; decrypting them again with a later chunk
      // would garble them and put the keystream out of step.
      if (mac == MAC_HMAC256 && cut < w.size() / 2) {
        EXPECT_EQ(16u, l.rx_side->rx_head_done);
      }
      pos = cut;
    }
    EXPECT_EQ(2u, l.rx_side->in_seq);
    EXPECT_EQ(0u, l.rx_side->rx_head_done);
    EXPECT_EQ(service_accept(), l.reply_payload());
    EXPECT_EQ(service_accept(), l.reply_payload());
  }
}

TEST(Packet, HoldingRuleDefersNonTransportMessages) {
  pkt_link l(MODES[0]);
  conn *c = l.rx_side;
  c->kexinit_sent = 1;
  // The pairs 29 and 30, and 49 and 50, mark the edges of the key exchange range. Service request
  // and accept are held despite their low numbers.
  struct {
    uint8_t num;
    bool held;
  } cases[] = {{SSH_MSG_DISCONNECT, false},      {SSH_MSG_IGNORE, false},
               {SSH_MSG_DEBUG, false},           {SSH_MSG_SERVICE_REQUEST, true},
               {SSH_MSG_SERVICE_ACCEPT, true},   {SSH_MSG_KEXINIT, false},
               {SSH_MSG_NEWKEYS, false},         {29, true},
               {SSH_MSG_KEX_ECDH_INIT, false},   {49, false},
               {SSH_MSG_USERAUTH_REQUEST, true}, {SSH_MSG_CHANNEL_DATA, true},
               {SSH_MSG_CHANNEL_REQUEST, true},  {200, true}};
  uint64_t deferred = 0, out = 0;
  for (auto &t : cases) {
    msg m(t.num);
    m.u32(0xabcd);
    tp::send_msg(c, m);
    // Each payload is 5 bytes. Held, it is stored behind a 4-byte length, adding 9; sent, it is
    // framed as 4 + 1 + 5 + 6 padding = 16.
    if (t.held) {
      deferred += 4 + 5;
    } else {
      out += 16;
    }
    EXPECT_EQ(deferred, c->deferred.len) << (int)t.num;
    EXPECT_EQ(out, c->out.len) << (int)t.num;
  }
  EXPECT_EQ(tu::hex(bytes{0, 0, 0, 5, 5, 0, 0, 0xab, 0xcd}), tu::hex(c->deferred.data, 9));
  c->newkeys_sent = 1;  // once NEWKEYS is out, nothing is held
  msg m(SSH_MSG_CHANNEL_DATA);
  tp::send_msg(c, m);
  EXPECT_EQ(deferred, c->deferred.len);
  EXPECT_FALSE(c->closed);
}

TEST(Packet, UnsendableMessagesCloseTheConnection) {
  {
    pkt_link l(MODES[0]);
    wbuf w;
    wb_init(&w, 16);
    send_payload(l.rx_side, &w);  // empty
    EXPECT_TRUE(l.rx_side->closed);
    wb_free(&w);
  }
  {
    pkt_link l(MODES[0]);
    wbuf w;
    wb_init(&w, 2);
    // Four bytes do not fit a limit of 2. The buffer remembers the failure, and send_payload must
    // close the connection rather than send a truncated message.
    wb_u32(&w, 7);  // fails: over its limit
    send_payload(l.rx_side, &w);
    EXPECT_TRUE(l.rx_side->closed);
    wb_free(&w);
  }
  {
    pkt_link l(MODES[0]);
    // A send refused for lack of room must leave no partial packet behind and must not use up a
    // sequence number.
    l.rx_side->out.limit = 64;
    bytes p(40, 2);
    send_raw_packet(l.rx_side, p.data(), p.size());
    EXPECT_TRUE(l.rx_side->closed);
    EXPECT_EQ(0u, l.rx_side->out.len);
    EXPECT_EQ(0u, l.rx_side->out_seq);
  }
}

TEST(Packet, PaddingNeverShowsOldBufferBytes) {
  pkt_link l(MODES[0]);
  // Leave stale bytes in the buffer's capacity, then send unprotected.
  bytes junk(512, 0xee);
  wb_put(&l.rx_side->out, junk.data(), junk.size());
  wb_reset(&l.rx_side->out);
  bytes p = {SSH_MSG_IGNORE, 1, 2, 3};
  send_raw_packet(l.rx_side, p.data(), p.size());
  bytes w = tp::to_bytes(l.rx_side->out);
  ASSERT_EQ(16u, w.size());
  // Padding starts at 9, after the length field, the padding length and 4 payload bytes.
  for (size_t i = 9; i < w.size(); i++)
    EXPECT_EQ(0, w[i]) << i;
}

TEST(Packet, FailedRandomSourceLeavesZeroPadding) {
  // Hiding the random source happens in a child process, so the other tests keep theirs. The
  // result is 1 for a wrong head or payload, 2 for non-zero padding, 3 if the receiver refuses the
  // packet.
  int r = tp::in_child([] {
    if (!tp::hide_random())
      return (int)tp::CHILD_CANNOT;
    mode m = {"", CIPHER_CHACHA, 0};
    pkt_link l(m);
    // Stale bytes where the packet will be built.
    bytes junk(512, 0xee);
    wb_put(&l.tx_side->out, junk.data(), junk.size());
    wb_reset(&l.tx_side->out);
    bytes p = {SSH_MSG_IGNORE, 1, 2, 3};
    send_raw_packet(l.tx_side, p.data(), p.size());
    const uint8_t *w = l.tx_side->out.data;
    // packet_length 16: padding length 11, the payload, 11 padding bytes.
    uint8_t nonce[8] = {0}, body[16];
    // Decrypts the body directly: the nonce is the sequence number, 0 for a first packet, and the
    // counter starts at 1 because block 0 supplies the Poly1305 key.
    qm_chacha20_djb(body, w + 4, 16, l.tx_side->tx.main_key, nonce, 1);
    if (body[0] != 11 || memcmp(body + 1, p.data(), 4) != 0)
      return 1;
    for (int i = 5; i < 16; i++)
      if (body[i] != 0)
        return 2;
    return l.feed(bytes(w, w + l.tx_side->out.len)) == 0 ? 0 : 3;
  });
  if (r < 0)
    GTEST_SKIP() << "cannot hide /dev/urandom here (needs a private mount namespace)";
  EXPECT_EQ(0, r);
}
